// An AuthDns that answers from the test's tables and notes every question.
// A name in none of them does not exist; a name in `silent` gets no answer.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mailserver/auth/auth_dns.h"

namespace zelko::test {

using mail::AnswerStatus;
using mail::AuthDns;
using mail::DnsAnswer;
using mail::IpAddress;
using mail::MxRecord;
using mail::ParseIpAddress;

class TableDns final : public AuthDns {
 public:
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::vector<std::string>> a;  // dotted quads or IPv6 texts, either table
  std::map<std::string, std::vector<MxRecord>> mx;
  std::map<std::string, std::vector<std::string>> ptr;  // by the address's text
  std::set<std::string> silent;
  std::vector<std::string> asked;  // "TXT name", "A name", "AAAA name", "MX name", "PTR address"

  DnsAnswer<std::string> Txt(const std::string& name) override { return Look(txt, "TXT", name); }
  DnsAnswer<MxRecord> Mx(const std::string& name) override { return Look(mx, "MX", name); }
  DnsAnswer<std::string> Ptr(const IpAddress& address) override { return Look(ptr, "PTR", address.Text()); }
  DnsAnswer<IpAddress> Addresses(const std::string& name, bool v6) override {
    DnsAnswer<std::string> texts = Look(a, v6 ? "AAAA" : "A", name);
    DnsAnswer<IpAddress> answer;
    answer.status = texts.status;
    for (const std::string& text : texts.records) {
      std::optional<IpAddress> address = ParseIpAddress(text);
      if (address && address->v6 == v6) answer.records.push_back(*address);
    }
    if (answer.status == AnswerStatus::Found && answer.records.empty()) answer.status = AnswerStatus::NoRecord;
    return answer;
  }

 private:
  template <class Record>
  DnsAnswer<Record> Look(const std::map<std::string, std::vector<Record>>& table, const char* type,
                         const std::string& name) {
    asked.push_back(std::string(type) + " " + name);
    DnsAnswer<Record> answer;
    if (silent.count(name)) return answer;
    auto found = table.find(name);
    if (found == table.end()) {
      answer.status = Known(name) ? AnswerStatus::NoRecord : AnswerStatus::NoSuchName;
      return answer;
    }
    answer.records = found->second;
    answer.status = answer.records.empty() ? AnswerStatus::NoRecord : AnswerStatus::Found;
    return answer;
  }
  bool Known(const std::string& name) const {
    return txt.count(name) || a.count(name) || mx.count(name) || ptr.count(name);
  }
};

}  // namespace zelko::test
