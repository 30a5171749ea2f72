// The checks' DNS questions over RecordQuery, within a budget; see auth_dns.h.
#include "mailserver/auth/auth_dns.h"

#include <cstring>

#include "mailserver/dns/mx_resolver.h"

namespace zelko::mail {

// The deadline is fixed when the object is built, so the budget runs from construction rather than
// from the first question; a BudgetedDns made early and used late has less time left.
BudgetedDns::BudgetedDns(RecordQuery query, std::chrono::milliseconds budget)
    : m_query(std::move(query)), m_deadline(std::chrono::steady_clock::now() + budget) {}

std::unique_ptr<AuthDns> BudgetedDns::Open(const std::string& startFolder, std::atomic<std::uint16_t>& queryCounter,
                                           std::chrono::milliseconds budget) {
  // The server name comes from the same settings the MX lookup reads, and the shared query counter
  // is passed on with them.
  const std::string server = ReadDnsServer(MxLookupSettings{startFolder, queryCounter});
  std::optional<std::uint32_t> address = DnsServerAddress(server);
  // When the name gives no address, or the resolver cannot be opened below, nullptr is returned
  // instead of an AuthDns.
  if (!address) return nullptr;
  std::optional<RecordQuery> query =
      RecordQuery::Open(*address, kDnsPort, QueryTiming{kAuthDnsFirstWaitSeconds, kAuthDnsTries});
  if (!query) return nullptr;
  return std::make_unique<BudgetedDns>(std::move(*query), budget);
}

DnsAnswer<std::string> BudgetedDns::Txt(const std::string& name) {
  // Past the deadline the server is not asked; the default-constructed answer is what the header
  // describes as NoAnswer.
  if (Spent()) return {};
  return m_query.Txt(name);
}

DnsAnswer<IpAddress> BudgetedDns::Addresses(const std::string& name, bool v6) {
  DnsAnswer<IpAddress> answer;
  if (Spent()) return answer;
  // The status is copied unchanged and each raw record is wrapped as an IpAddress, so callers see
  // one record type for both families.
  if (v6) {
    DnsAnswer<std::array<unsigned char, 16>> found = m_query.Aaaa(name);
    answer.status = found.status;
    for (const auto& bytes : found.records) answer.records.push_back(IpAddress::V6(bytes));
  } else {
    DnsAnswer<std::uint32_t> found = m_query.A(name);
    answer.status = found.status;
    for (std::uint32_t address : found.records) answer.records.push_back(IpAddress::V4(address));
  }
  return answer;
}

DnsAnswer<MxRecord> BudgetedDns::Mx(const std::string& name) {
  if (Spent()) return {};
  return m_query.Mx(name);
}

DnsAnswer<std::string> BudgetedDns::Ptr(const IpAddress& address) {
  // IPv6 addresses get the empty answer without a query; for IPv4 the four address bytes are
  // copied unchanged into the integer that RecordQuery::Ptr takes.
  if (Spent() || address.v6) return {};
  std::uint32_t v4 = 0;
  std::memcpy(&v4, address.bytes.data(), 4);
  return m_query.Ptr(v4);
}

}  // namespace zelko::mail
