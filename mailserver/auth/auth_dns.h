// AuthDns: the DNS questions of the checks of received mail (SPF, DKIM keys,
// DMARC policies, blocklists), asked of one server: TXT, A or AAAA, MX and
// PTR. The checks take it as an interface, so unit tests answer from a
// table and the operator's check (dns_check.h) from the answers it gathered.
//
// BudgetedDns asks the server that "mail_dns.inf" names through RecordQuery,
// each question with a short time limit, all of them within one budget: once
// it is spent every further question is answered NoAnswer at once (the
// checks take that as a temporary error), so the client of a received
// message never waits for the checks longer than the budget and one query.
// One AuthDns belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mailserver/auth/ip_address.h"
#include "mailserver/dns/record_query.h"

namespace zelko::mail {

// A question of the checks: one second, asked twice (3 s for a silent
// server); all questions of one message within kAuthDnsBudget.
inline constexpr int kAuthDnsFirstWaitSeconds = 1;
inline constexpr int kAuthDnsTries = 2;
inline constexpr std::chrono::milliseconds kAuthDnsBudget{5000};

class AuthDns {
 public:
  virtual ~AuthDns() = default;
  virtual DnsAnswer<std::string> Txt(const std::string& name) = 0;
  // A records, or AAAA records when `v6`.
  virtual DnsAnswer<IpAddress> Addresses(const std::string& name, bool v6) = 0;
  virtual DnsAnswer<MxRecord> Mx(const std::string& name) = 0;
  // Names of the address's PTR records (IPv4 only; IPv6 is NoAnswer).
  virtual DnsAnswer<std::string> Ptr(const IpAddress& address) = 0;
};

// A server that never answers: what the checks ask when none can be asked
// (the name of "mail_dns.inf" does not resolve); every check then says
// temperror.
class UnansweredDns final : public AuthDns {
 public:
  DnsAnswer<std::string> Txt(const std::string&) override { return {}; }
  DnsAnswer<IpAddress> Addresses(const std::string&, bool) override { return {}; }
  DnsAnswer<MxRecord> Mx(const std::string&) override { return {}; }
  DnsAnswer<std::string> Ptr(const IpAddress&) override { return {}; }
};

class BudgetedDns final : public AuthDns {
 public:
  BudgetedDns(RecordQuery query, std::chrono::milliseconds budget);

  // The server of "mail_dns.inf" in `startFolder` (made when missing, as
  // the MX lookup does) on port 53; nothing when its name does not resolve
  // or the resolver cannot be set up.
  static std::unique_ptr<AuthDns> Open(const std::string& startFolder, std::atomic<std::uint16_t>& queryCounter,
                                       std::chrono::milliseconds budget = kAuthDnsBudget);

  DnsAnswer<std::string> Txt(const std::string& name) override;
  DnsAnswer<IpAddress> Addresses(const std::string& name, bool v6) override;
  DnsAnswer<MxRecord> Mx(const std::string& name) override;
  DnsAnswer<std::string> Ptr(const IpAddress& address) override;

 private:
  bool Spent() const { return std::chrono::steady_clock::now() >= m_deadline; }

  RecordQuery m_query;
  std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace zelko::mail
