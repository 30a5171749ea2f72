// qzctl mail check over the mail server's DNS check; see qzctl_mail_check.h.
#include "manager/cli/qzctl_mail_check.h"

#include <arpa/inet.h>

#include <atomic>
#include <optional>

#include "mailserver/context/host_identity.h"
#include "mailserver/control/dns_check.h"
#include "mailserver/dkim/dkim_keys.h"
#include "mailserver/dns/mx_resolver.h"
#include "mailserver/dns/record_query.h"
#include "mailserver/tls/tls_files.h"
#include "manager/cli/json_text.h"
#include "manager/cli/qzctl.h"

namespace zelko::cli {
namespace {

constexpr const char* kCheckUsage = "usage: qzctl mail check DOMAIN [--host NAME] [--json]\n";

struct CheckArgs {
  std::string domain;
  std::optional<std::string> host;
};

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

int Usage(std::FILE* err, const char* why = nullptr, const std::string& what = "") {
  if (why) std::fprintf(err, "qzctl: %s: %s\n", why, what.c_str());
  std::fputs(kCheckUsage, err);
  return kExitUsage;
}

std::vector<std::uint32_t> AddressesOf(const mail::HostIdentity& identity) {
  std::vector<std::uint32_t> addresses;
  for (const std::string& text : identity.addresses) {
    in_addr address{};
    if (!text.empty() && ::inet_pton(AF_INET, text.c_str(), &address) == 1) addresses.push_back(address.s_addr);
  }
  return addresses;
}

std::string Upper(const char* text) {
  std::string upper(text);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return upper;
}

void PrintText(const mail::DnsCheckInput& input, const std::string& server, const mail::DnsCheckReport& report,
               std::FILE* out) {
  std::fprintf(out, "Mail records of %s for %s, as %s answers:\n", input.domain.c_str(), input.hostName.c_str(),
               server.c_str());
  for (const mail::CheckLine& line : report.lines)
    std::fprintf(out, "%-6s %s\n", Upper(mail::ItemName(line.item)).c_str(), line.text.c_str());
  std::fputs(
      report.ok ? "Ready: MX, PTR and SPF or DKIM are right.\n" : "Not ready: MX, PTR and SPF or DKIM must be right.\n",
      out);
}

void PrintJson(const mail::DnsCheckInput& input, const std::string& server, const mail::DnsCheckReport& report,
               std::FILE* out) {
  std::string text = "{\"domain\": " + JsonString(input.domain) + ", \"host\": " + JsonString(input.hostName) +
                     ", \"dns_server\": " + JsonString(server) + ", \"ok\": " + (report.ok ? "true" : "false") +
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
  if (!mail::IsCheckableName(read->domain)) return Usage(err, "not a domain name", read->domain);
  if (read->host && !mail::IsCheckableName(*read->host)) return Usage(err, "not a host name", *read->host);

  mail::DnsCheckInput input;
  input.domain = mail::CanonicalName(read->domain);
  const mail::HostIdentity identity = mail::DiscoverHostIdentity();
  input.hostName = mail::CanonicalName(read->host ? *read->host : identity.hostName);
  input.ownAddresses = AddressesOf(identity);
  if (input.hostName.empty()) {
    std::fputs("qzctl: this machine has no host name; give one with --host NAME\n", err);
    return kExitFailed;
  }
  if (std::optional<mail::DkimKeyInfo> key = mail::DkimKeyFor(folder, input.domain))
    input.dkim = mail::DkimPublicKey{key->selector, key->publicKeyBase64};
  input.outboundTls = mail::TlsIsSetUp(folder);

  // The server zelkomail asks, read (and made when missing) as it does.
  std::atomic<std::uint16_t> noQueries{1};  // ReadDnsServer asks nothing
  const std::string server = mail::ReadDnsServer(mail::MxLookupSettings{folder, noQueries});
  std::optional<std::uint32_t> address = mail::DnsServerAddress(server);
  if (!address) {
    std::fprintf(err, "qzctl: the DNS server \"%s\" of %s/%s does not resolve\n", server.c_str(), folder.c_str(),
                 mail::kDnsSettingsFileName);
    return kExitFailed;
  }
  std::optional<mail::RecordQuery> query = mail::RecordQuery::Open(*address, mail::kDnsPort);
  if (!query) {
    std::fputs("qzctl: the resolver library could not be set up\n", err);
    return kExitFailed;
  }
  const mail::DnsCheckReport report = mail::CheckDnsRecords(input, *query);
  if (json)
    PrintJson(input, server, report, out);
  else
    PrintText(input, server, report, out);
  return report.ok ? kExitDone : kExitFailed;
}

}  // namespace zelko::cli
