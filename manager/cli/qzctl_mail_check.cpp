// qzctl mail check over the mail server's DNS check; see qzctl_mail_check.h.
#include "manager/cli/qzctl_mail_check.h"

#include <optional>

#include "mailserver/control/dns_check.h"
#include "mailserver/dns/mx_resolver.h"
#include "manager/cli/json_text.h"
#include "manager/cli/qzctl.h"

namespace zelko::cli {
namespace {

constexpr const char* kCheckUsage = "usage: qzctl mail check DOMAIN [--host NAME] [--json]\n";

// A host left empty means the check uses this machine's own host name.
struct CheckArgs {
  std::string domain;
  std::optional<std::string> host;
};

// "--host" must be followed by a word and may appear once. Exactly one word not starting with a
// dash is the domain. A second domain, a repeated or trailing "--host", or any other dash word
// gives nullopt. For example, "example.org --host" fails because "--host" has no word after it.
std::optional<CheckArgs> ReadArgs(const std::vector<std::string>& args) {
  CheckArgs read;
  bool domain = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--host" && i + 1 < args.size() && !read.host) {
      read.host = args[++i];
    } else if (!domain && !args[i].empty() && args[i][0] != '-') {
      read.domain = args[i];
      domain = true;
    } else {
      return std::nullopt;
    }
  }
  if (!domain) return std::nullopt;
  return read;
}

// With `why`, a line naming the bad word comes before the usage text.
int Usage(std::FILE* err, const char* why = nullptr, const std::string& what = "") {
  if (why) std::fprintf(err, "qzctl: %s: %s\n", why, what.c_str());
  std::fputs(kCheckUsage, err);
  return kExitUsage;
}

void PrintJson(const mail::DnsCheckRun& run, std::FILE* out) {
  const mail::DnsCheckReport& report = run.report;
  // Writes one object: the domain and host actually checked, the DNS server asked, the overall ok,
  // and then one object per report line.
  std::string text = "{\"domain\": " + JsonString(run.input.domain) + ", \"host\": " + JsonString(run.input.hostName) +
                     ", \"dns_server\": " + JsonString(run.dnsServer) + ", \"ok\": " + (report.ok ? "true" : "false") +
                     ", \"lines\": [";
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    const mail::CheckLine& line = report.lines[i];
    text += i == 0 ? "\n" : ",\n";
    text += "  {\"name\": " + JsonString(mail::ItemName(line.item)) + ", \"ok\": " + (line.ok ? "true" : "false") +
            ", \"text\": " + JsonString(line.text) + "}";
  }
  text += "\n]}\n";
  std::fputs(text.c_str(), out);
}

}  // namespace

int RunMailCheck(const std::vector<std::string>& args, bool json, const std::string& folder, std::FILE* out,
                 std::FILE* err) {
  std::optional<CheckArgs> read = ReadArgs(args);
  if (!read) return Usage(err);
  // Both names are checked before any DNS query is made.
  if (!mail::IsCheckableName(read->domain)) return Usage(err, "not a domain name", read->domain);
  if (read->host && !mail::IsCheckableName(*read->host)) return Usage(err, "not a host name", *read->host);

  // An empty host string tells RunDnsCheck that none was given.
  const mail::DnsCheckRun run = mail::RunDnsCheck(folder, read->domain, read->host.value_or(""));
  switch (run.failure) {
    case mail::DnsCheckFailure::None:
      break;
    case mail::DnsCheckFailure::BadDomain:
    case mail::DnsCheckFailure::BadHostName:
      // These return 2 with the usage text, just as a name refused above does.
      return Usage(err);
    case mail::DnsCheckFailure::NoHostName:
      std::fputs("qzctl: this machine has no host name; give one with --host NAME\n", err);
      return kExitFailed;
    case mail::DnsCheckFailure::DnsServerUnresolved:
      std::fprintf(err, "qzctl: the DNS server \"%s\" of %s/%s does not resolve\n", run.dnsServer.c_str(),
                   folder.c_str(), mail::kDnsSettingsFileName);
      return kExitFailed;
    case mail::DnsCheckFailure::NoResolver:
      std::fputs("qzctl: the resolver library could not be set up\n", err);
      return kExitFailed;
  }
  if (json)
    PrintJson(run, out);
  else
    std::fputs(mail::DnsCheckText(run).c_str(), out);
  // The exit follows the report's overall ok in either output format.
  return run.report.ok ? kExitDone : kExitFailed;
}

}  // namespace zelko::cli
