// MX lookup over the record query layer; see mx_resolver.h.
#include "mailserver/dns/mx_resolver.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/line_cursor.h"

namespace zelko::mail {
namespace {

constexpr std::size_t kMaxDottedQuad = 19;
// The replies' order has no meaning (servers rotate them), so equal
// preferences are shuffled rather than taken as they came.
std::size_t RandomBelow(std::size_t bound) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

// The root name, as dn_expand writes it for "MX 0 .".
bool IsRoot(const std::string& name) { return name.empty() || name == "."; }

// glibc waits `retrans` seconds for the first reply, twice that for the
// second: the whole wait is three first waits.
QueryTiming TimingFor(std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait / 3).count();
  return QueryTiming{static_cast<int>(std::clamp<long long>(seconds, 1, 30)), 2};
}

}  // namespace

std::string DefaultDnsServer(const std::string& resolvConfPath) {
  std::ifstream file(resolvConfPath);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, server;
    if (words >> keyword >> server && keyword == "nameserver") return server;
  }
  return kFallbackDnsServer;
}

std::string ReadDnsServer(const MxLookupSettings& settings) {
  std::string path = settings.startFolder + "/" + kDnsSettingsFileName;
  if (auto bytes = ReadWholeFile(path)) {
    if (auto first = LineCursor(*bytes).Next()) return first->substr(0, kDnsServerWidth);
    return DefaultDnsServer(settings.resolvConfPath);
  }
  std::string server = DefaultDnsServer(settings.resolvConfPath);
  // Only a missing file is made; one that exists but cannot be read stays.
  if (!PathExists(path)) ReplaceFile(path, server + "\r\n");
  return server;
}

bool IsDottedQuad(std::string_view text) {
  if (text.size() > kMaxDottedQuad) return false;
  int dots = 0;
  unsigned long field = 0;
  for (char c : text) {
    if (c == '.') {
      if (++dots > 3) return false;
      field = 0;
    } else if (c >= '0' && c <= '9') {
      field = field * 10 + static_cast<unsigned long>(c - '0');
      if (field > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3;
}

std::vector<std::string> OrderExchangers(std::vector<MxRecord> records, const TieBreak& tieBreak) {
  std::erase_if(records, [](const MxRecord& r) { return IsRoot(r.exchange) || r.exchange.size() > kHostTextWidth; });
  std::stable_sort(records.begin(), records.end(),
                   [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
  // Fisher-Yates within each run of equal preference.
  for (std::size_t begin = 0; begin < records.size();) {
    std::size_t end = begin + 1;
    while (end < records.size() && records[end].preference == records[begin].preference) ++end;
    for (std::size_t left = end - begin; left > 1; --left) {
      std::size_t pick = tieBreak ? tieBreak(left) : RandomBelow(left);
      std::swap(records[begin + left - 1], records[begin + std::min(pick, left - 1)]);
    }
    begin = end;
  }
  std::vector<std::string> names;
  for (MxRecord& record : records) names.push_back(std::move(record.exchange));
  return names;
}

Exchangers ReadExchangers(const DnsAnswer<MxRecord>& answer, const TieBreak& tieBreak) {
  switch (answer.status) {
    case AnswerStatus::NoRecord:
    case AnswerStatus::NoSuchName:
      return Exchangers::None();
    case AnswerStatus::NoAnswer:
      return Exchangers::Unanswered();
    case AnswerStatus::Found:
      break;
  }
  // RFC 7505: a domain with a null MX publishes no other; one that does
  // anyway is delivered to by its real exchangers.
  if (std::all_of(answer.records.begin(), answer.records.end(),
                  [](const MxRecord& record) { return IsRoot(record.exchange); }))
    return Exchangers::NullMx();
  std::vector<std::string> names = OrderExchangers(answer.records, tieBreak);
  if (names.empty()) return Exchangers::Unanswered();  // only names too long to use
  return Exchangers::Of(std::move(names));
}

Exchangers FindExchangers(const MxLookupSettings& settings, std::string_view domain) {
  if (domain.empty() || IsDottedQuad(domain)) return Exchangers::None();
  std::optional<std::uint32_t> server = DnsServerAddress(ReadDnsServer(settings));
  if (!server) return Exchangers::Unanswered();
  std::optional<RecordQuery> query = RecordQuery::Open(*server, settings.serverPort, TimingFor(settings.replyWait));
  if (!query) return Exchangers::Unanswered();
  settings.queryCounter.fetch_add(1, std::memory_order_relaxed);
  return ReadExchangers(query->Mx(std::string(domain)), settings.tieBreak);
}

std::string LookupMX(const MxLookupSettings& settings, std::string_view domain) {
  return FindExchangers(settings, domain).Preferred();
}

}  // namespace zelko::mail
