// Detection of the isolation harness.
#include "tests/support/isolation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zelko::test {
namespace {

// True when the interface named "lo" carries the given IPv4 address. inet_addr gives network byte
// order, as s_addr holds it. Entries with no address or with a family other than IPv4 are skipped.
// The unique_ptr frees the list on every return.
bool LoopbackCarries(const char* text) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  const in_addr_t wanted = ::inet_addr(text);
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (std::strcmp(entry->ifa_name, "lo") != 0) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted) return true;
  }
  return false;
}

}  // namespace

// The environment variable is checked before the loopback address, and the first missing condition
// is the reason returned. Only the exact text "1" counts as set.
std::optional<std::string> IsolationMissing() {
  const char* isolated = std::getenv("ZELKO_ISOLATED");
  if (isolated == nullptr || std::strcmp(isolated, "1") != 0)
    return "not started through scripts/isolate.sh (ZELKO_ISOLATED is not 1)";
  if (!LoopbackCarries("127.0.1.1")) return "the loopback interface has no 127.0.1.1";
  return std::nullopt;
}

}  // namespace zelko::test
