// DMARC; see dmarc.h.
#include "mailserver/auth/dmarc.h"

#include <libpsl.h>

#include <algorithm>

#include "mailserver/dkim/dkim_signer.h"
#include "platform/decimal.h"

namespace zelko::mail {
namespace {

std::optional<DmarcPolicy> PolicyOf(std::string_view text) {
  if (text == "none") return DmarcPolicy::None;
  if (text == "quarantine") return DmarcPolicy::Quarantine;
  if (text == "reject") return DmarcPolicy::Reject;
  return std::nullopt;
}

// The records of _dmarc.NAME; nothing when the server gave no answer.
std::optional<std::vector<DmarcRecord>> RecordsAt(AuthDns& dns, const std::string& name) {
  // Unparseable records are dropped. A domain with only other TXT records gives an empty list,
  // which differs from NoAnswer's nullopt.
  const DnsAnswer<std::string> txt = dns.Txt("_dmarc." + name);
  if (txt.status == AnswerStatus::NoAnswer) return std::nullopt;
  std::vector<DmarcRecord> records;
  for (const std::string& text : txt.records)
    if (std::optional<DmarcRecord> record = ParseDmarcRecord(text)) records.push_back(*record);
  return records;
}

DmarcPolicy Milder(DmarcPolicy policy) {
  // Reject becomes quarantine; quarantine and none both become none.
  return policy == DmarcPolicy::Reject ? DmarcPolicy::Quarantine : DmarcPolicy::None;
}

}  // namespace

const char* ToString(DmarcPolicy policy) {
  switch (policy) {
    case DmarcPolicy::None:
      return "none";
    case DmarcPolicy::Quarantine:
      return "quarantine";
    case DmarcPolicy::Reject:
      break;
  }
  return "reject";
}

const char* ToString(DmarcResult result) {
  switch (result) {
    case DmarcResult::None:
      return "none";
    case DmarcResult::Pass:
      return "pass";
    case DmarcResult::Fail:
      return "fail";
    case DmarcResult::TempError:
      return "temperror";
    case DmarcResult::PermError:
      break;
  }
  return "permerror";
}

std::optional<DmarcRecord> ParseDmarcRecord(std::string_view text) {
  std::optional<std::map<std::string, std::string>> tags = ParseTagList(text);
  if (!tags) return std::nullopt;
  // v=DMARC1 must be the first tag.
  const std::size_t first = text.find_first_not_of(" \t");
  // ParseTagList ignores order, so the raw text itself must begin with v. "p=reject; v=DMARC1" is
  // refused.
  if (first == std::string_view::npos || text.substr(first, 1) != "v") return std::nullopt;
  if ((*tags)["v"] != "DMARC1") return std::nullopt;
  DmarcRecord record;
  // An unknown p= reads as none. An unknown sp= gives no subdomain policy, so p= applies.
  if (auto p = tags->find("p"); p != tags->end()) record.policy = PolicyOf(p->second).value_or(DmarcPolicy::None);
  if (auto sp = tags->find("sp"); sp != tags->end()) record.subdomainPolicy = PolicyOf(sp->second);
  // Alignment is relaxed unless adkim= or aspf= is exactly "s".
  record.strictDkim = tags->count("adkim") && (*tags)["adkim"] == "s";
  record.strictSpf = tags->count("aspf") && (*tags)["aspf"] == "s";
  if (auto pct = tags->find("pct"); pct != tags->end())
    record.percent = static_cast<int>(ParseDecimal(pct->second, 0, 100).value_or(100));
  return record;
}

std::string OrganizationalDomain(std::string_view domain) {
  // The list is read once and only read afterwards: libpsl's lookups on it
  // are safe from any thread.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  const std::string name = LowerName(domain);
  // With no list, or no registrable domain for the name, the lowered name itself is used. A bare
  // public suffix therefore compares as itself.
  const char* registrable = list != nullptr ? psl_registrable_domain(list, name.c_str()) : nullptr;
  return registrable != nullptr ? std::string(registrable) : name;
}

bool Aligned(std::string_view identifier, std::string_view fromDomain, bool strict) {
  const std::string a = LowerName(identifier), b = LowerName(fromDomain);
  // An empty identifier or From domain never aligns.
  if (a.empty() || b.empty()) return false;
  if (strict) return a == b;
  // In relaxed mode, mail.example.com aligns with example.com because both reduce to the same
  // organizational domain.
  return OrganizationalDomain(a) == OrganizationalDomain(b);
}

DmarcVerdict CheckDmarc(AuthDns& dns, std::string_view fromDomain, const SpfVerdict& spf,
                        const std::vector<DkimVerdict>& dkim, int roll) {
  DmarcVerdict verdict;
  verdict.fromDomain = LowerName(fromDomain);
  if (verdict.fromDomain.empty()) return verdict;
  std::optional<std::vector<DmarcRecord>> records = RecordsAt(dns, verdict.fromDomain);
  bool atOrganization = false;
  const std::string organization = OrganizationalDomain(verdict.fromDomain);
  // The organizational domain is asked only when the From domain answered with no usable record. A
  // NoAnswer there is a temperror without a second question.
  if (records && records->empty() && organization != verdict.fromDomain) {
    records = RecordsAt(dns, organization);
    atOrganization = true;
  }
  if (!records) {
    verdict.result = DmarcResult::TempError;
    return verdict;
  }
  // With no record, or several, the verdict keeps its default result and disposition.
  if (records->size() != 1) return verdict;  // none, or several: no policy
  const DmarcRecord& record = records->front();
  const bool spfPass = spf.result == SpfResult::Pass && Aligned(spf.domain, verdict.fromDomain, record.strictSpf);
  bool dkimPass = false;
  bool dkimTemporary = false;
  for (const DkimVerdict& signature : dkim) {
    if (!Aligned(signature.domain, verdict.fromDomain, record.strictDkim)) continue;
    // Only aligned signatures count. Any aligned pass is enough, and a temperror matters only when
    // no aligned identifier passed.
    dkimPass = dkimPass || signature.result == DkimResult::Pass;
    dkimTemporary = dkimTemporary || signature.result == DkimResult::TempError;
  }
  if (spfPass || dkimPass) {
    verdict.result = DmarcResult::Pass;
    return verdict;
  }
  if (spf.result == SpfResult::TempError || dkimTemporary) {
    verdict.result = DmarcResult::TempError;
    return verdict;
  }
  verdict.result = DmarcResult::Fail;
  DmarcPolicy policy = record.policy;
  // sp= replaces p= only when the record came from the organizational domain.
  if (atOrganization && record.subdomainPolicy) policy = *record.subdomainPolicy;
  // With pct=30, a roll of 12 applies the policy, while a roll of 50 applies the milder one:
  // reject becomes quarantine.
  verdict.disposition = roll < record.percent ? policy : Milder(policy);
  return verdict;
}

std::vector<std::string> FromDomainsOf(const MessageParts& message) {
  std::vector<std::string> domains;
  for (const HeaderField& field : message.fields) {
    if (field.name != "from") continue;
    // The domain of its first address, the one the signer signs for too.
    std::optional<std::string> domain = DkimFromDomain(std::string_view(field.text).substr(field.text.find(':') + 1));
    // Several From fields with the same domain count once, in the order they first appear.
    if (domain && std::find(domains.begin(), domains.end(), *domain) == domains.end()) domains.push_back(*domain);
  }
  return domains;
}

}  // namespace zelko::mail
