// Resolver seam: the only place where the programs turn a host name into
// IPv4 addresses. The real resolver uses getaddrinfo (IPv4 only); tests put a
// StaticResolver in its place with ScopedResolver.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelko {

struct HostEntry {
  std::string officialName;              // canonical name, or the name asked for
  std::vector<std::uint32_t> addresses;  // IPv4, network byte order, first = preferred
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Nothing when the name does not resolve to any IPv4 address.
  virtual std::optional<HostEntry> Lookup(const std::string& name) = 0;
};

// Times the real resolver asks when a lookup times out (EAI_AGAIN), on top
// of the retries that /etc/resolv.conf asks of each lookup.
inline constexpr int kHostLookupAttempts = 3;

class SystemResolver final : public Resolver {
 public:
  std::optional<HostEntry> Lookup(const std::string& name) override;
};

// Answers from a fixed table; unknown names fail at once.
class StaticResolver final : public Resolver {
 public:
  void Add(const std::string& name, HostEntry entry);
  std::optional<HostEntry> Lookup(const std::string& name) override;
  int Lookups() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, HostEntry> m_entries;
  int m_lookups = 0;
};

Resolver& CurrentResolver();

// Resolves through the current resolver.
std::optional<HostEntry> ResolveHost(const std::string& name);

class ScopedResolver {
 public:
  explicit ScopedResolver(Resolver& resolver);
  ~ScopedResolver();
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  Resolver* m_previous;
};

// "a.b.c.d" of an address in network byte order.
std::string FormatIPv4(std::uint32_t networkOrder);

}  // namespace zelko
