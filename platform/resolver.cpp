// getaddrinfo-backed resolver and its test double behind a process-wide seam.
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

namespace zelko {
namespace {

SystemResolver g_systemResolver;
std::atomic<Resolver*> g_resolver{&g_systemResolver};

}  // namespace

std::optional<HostEntry> SystemResolver::Lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  // EAI_AGAIN is a query that got no answer in the resolver's own wait (a
  // datagram lost on a busy machine, a server slow for a moment): ask again
  // before calling the name unknown. Any other failure is final.
  int result = EAI_AGAIN;
  for (int attempt = 0; attempt < kHostLookupAttempts && result == EAI_AGAIN; ++attempt)
    result = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (result != 0 || raw == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  HostEntry entry;
  entry.officialName = (raw->ai_canonname != nullptr) ? raw->ai_canonname : name;
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    std::uint32_t address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    if (std::find(entry.addresses.begin(), entry.addresses.end(), address) == entry.addresses.end())
      entry.addresses.push_back(address);
  }
  if (entry.addresses.empty()) return std::nullopt;
  return entry;
}

void StaticResolver::Add(const std::string& name, HostEntry entry) {
  std::lock_guard lock(m_mutex);
  m_entries[name] = std::move(entry);
}

std::optional<HostEntry> StaticResolver::Lookup(const std::string& name) {
  std::lock_guard lock(m_mutex);
  ++m_lookups;
  auto it = m_entries.find(name);
  if (it == m_entries.end() || it->second.addresses.empty()) return std::nullopt;
  return it->second;
}

int StaticResolver::Lookups() const {
  std::lock_guard lock(m_mutex);
  return m_lookups;
}

Resolver& CurrentResolver() { return *g_resolver.load(); }

std::optional<HostEntry> ResolveHost(const std::string& name) { return CurrentResolver().Lookup(name); }

ScopedResolver::ScopedResolver(Resolver& resolver) : m_previous(g_resolver.exchange(&resolver)) {}
ScopedResolver::~ScopedResolver() { g_resolver.store(m_previous); }

std::string FormatIPv4(std::uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace zelko
