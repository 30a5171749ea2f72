// The local domain list of "localhost.inf"; see local_domains.h.
#include "mailserver/context/local_domains.h"

#include <algorithm>

#include "mailserver/spool/spool_files.h"
#include "mailserver/text/line_buffer.h"
#include "mailserver/text/mail_address.h"

namespace zelko::mail {
namespace {

std::vector<std::string> ReadDomains(std::FILE* file) {
  std::vector<std::string> domains;
  auto buffer = NewLineBuffer();
  if (!buffer || !file) return domains;
  while (auto line = ReadLine(*buffer, file)) {
    if (line->empty() || line->find('.') == std::string_view::npos) continue;
    // Compared as addresses are read: without regard to case or a trailing dot.
    std::string domain = NormalizeDomainName(*line);
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(std::move(domain));
  }
  return domains;
}

}  // namespace

std::vector<std::string> ParseLocalDomains(std::string_view text) {
  std::string copy(text);
  FilePtr file(copy.empty() ? nullptr : ::fmemopen(copy.data(), copy.size(), "rb"));
  return ReadDomains(file.get());
}

std::vector<std::string> LoadLocalDomains(const std::filesystem::path& startFolder) {
  FilePtr file = OpenFile((startFolder / kLocalDomainsFileName).string(), "rb");
  return ReadDomains(file.get());
}

}  // namespace zelko::mail
