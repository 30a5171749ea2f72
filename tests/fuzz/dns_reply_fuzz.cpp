// libFuzzer target: arbitrary bytes as the reply to an MX query, read by
// the query layer (ns_initparse, ns_parserr, dn_expand) and turned into the
// exchangers to try. Whatever the bytes, a name handed on is a text without
// a zero byte that fits the callers' 199 characters, a null MX names
// nothing, and a list names something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mailserver/dns/mx_resolver.h"
#include "mailserver/dns/record_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelko::mail::Exchangers;
  zelko::mail::DnsAnswer<zelko::mail::MxRecord> answer = zelko::mail::ReadMxAnswer({data, size});
  if (answer.status != zelko::mail::AnswerStatus::Found && !answer.records.empty()) std::abort();
  Exchangers found = zelko::mail::ReadExchangers(answer, [](std::size_t bound) { return bound / 2; });
  if (found.kind == Exchangers::Kind::Listed && found.names.empty()) std::abort();
  if (found.kind != Exchangers::Kind::Listed && !found.names.empty()) std::abort();
  for (const std::string& name : found.names) {
    if (name.empty() || name.size() > zelko::mail::kHostTextWidth) std::abort();
    if (name.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
