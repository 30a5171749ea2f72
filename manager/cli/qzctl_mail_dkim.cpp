// qzctl mail dkim over the working folder's DKIM keys; see qzctl_mail_dkim.h.
#include "manager/cli/qzctl_mail_dkim.h"

#include "mailserver/dkim/dkim_keys.h"
#include "manager/cli/qzctl.h"
#include "platform/clock.h"

namespace zelko::cli {

int RunMailDkim(const std::vector<std::string>& args, const std::string& folder, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    std::vector<mail::DkimKeyInfo> keys = mail::ListDkimKeys(folder);
    if (keys.empty()) std::fputs("No DKIM keys: make one with qzctl mail dkim DOMAIN\n", out);
    for (const mail::DkimKeyInfo& key : keys) std::fprintf(out, "%s\n", mail::DkimRecordText(key).c_str());
    return kExitDone;
  }
  if (args.size() > 2) return kExitUsage;
  const std::string selector = args.size() == 2 ? args[1] : std::string();
  const std::optional<mail::DkimKeyInfo> old = mail::DkimKeyFor(folder, args[0]);
  mail::DkimKeyMade made = mail::MakeDkimKey(folder, args[0], selector, RealClock());
  if (!made.key) {
    std::fprintf(err, "qzctl: %s\n", made.error.c_str());
    return kExitFailed;
  }
  std::fprintf(out, "Made a %d-bit RSA key for %s; mail whose From: is at %s is signed with it from now on.\n",
               mail::kDkimKeyBits, made.key->domain.c_str(), made.key->domain.c_str());
  if (old && old->selector != made.key->selector)
    std::fprintf(out, "It replaces the key of selector %s: its record may go once the new one is published.\n",
                 old->selector.c_str());
  std::fputs("Publish this TXT record in the domain's zone:\n", out);
  std::fprintf(out, "%s\n", mail::DkimRecordText(*made.key).c_str());
  return kExitDone;
}

}  // namespace zelko::cli
