// qzctl mail dkim over the working folder's DKIM keys; see qzctl_mail_dkim.h.
#include "manager/cli/qzctl_mail_dkim.h"

#include "mailserver/dkim/dkim_keys.h"
#include "manager/cli/qzctl.h"
#include "platform/clock.h"

namespace zelko::cli {
namespace {

// Prints each key's record, with waiting keys marked. No keys prints a hint and still exits 0.
int List(const std::string& folder, std::FILE* out) {
  std::vector<mail::DkimKeyInfo> keys = mail::ListDkimKeys(folder);
  if (keys.empty()) std::fputs("No DKIM keys: make one with qzctl mail dkim DOMAIN\n", out);
  for (const mail::DkimKeyInfo& key : keys)
    std::fprintf(out, "%s%s\n", mail::DkimRecordText(key).c_str(), key.waiting ? "  (waiting)" : "");
  return kExitDone;
}

int Make(const std::string& folder, const std::string& domain, const std::string& selector, bool force, std::FILE* out,
         std::FILE* err) {
  // An empty selector is passed on when none was given. On failure, selectorTaken adds the hint
  // about --force and what replacing the key breaks.
  const mail::DkimKeyMade made = mail::MakeDkimKey(folder, domain, selector, RealClock(), force);
  if (!made.key) {
    std::fprintf(err, "qzctl: %s%s\n", made.error.c_str(),
                 made.selectorTaken ? "; --force replaces it, and mail signed with it then fails verification" : "");
    return kExitFailed;
  }
  const mail::DkimKeyInfo& key = *made.key;
  if (key.waiting) {
    // The current signing key is looked up only to name its selector; "?" is printed when there is
    // none.
    const std::optional<mail::DkimKeyInfo> signing = mail::DkimKeyFor(folder, key.domain);
    std::fprintf(out, "Made a %d-bit RSA key for %s; it waits: the key of selector %s signs until you activate it.\n",
                 mail::kDkimKeyBits, key.domain.c_str(), signing ? signing->selector.c_str() : "?");
  } else {
    std::fprintf(out, "Made a %d-bit RSA key for %s; mail whose From: is at %s is signed with it from now on.\n",
                 mail::kDkimKeyBits, key.domain.c_str(), key.domain.c_str());
  }
  std::fputs("Publish this TXT record in the domain's zone:\n", out);
  std::fprintf(out, "%s\n", mail::DkimRecordText(key).c_str());
  // The activation command is printed only for a waiting key.
  if (key.waiting)
    std::fprintf(out, "Once qzctl mail check %s finds it, run:\n  qzctl mail dkim %s --activate %s\n",
                 key.domain.c_str(), key.domain.c_str(), key.selector.c_str());
  return kExitDone;
}

int Activate(const std::string& folder, const std::string& domain, const std::string& selector, std::FILE* out,
             std::FILE* err) {
  // Read before activation, so the replaced key's selector can still be named once it is gone.
  const std::optional<mail::DkimKeyInfo> old = mail::DkimKeyFor(folder, domain);
  const mail::DkimKeyMade made = mail::ActivateDkimKey(folder, domain, selector);
  if (!made.key) {
    std::fprintf(err, "qzctl: %s\n", made.error.c_str());
    return kExitFailed;
  }
  std::fprintf(out, "The key of selector %s signs the mail of %s from now on.\n", made.key->selector.c_str(),
               made.key->domain.c_str());
  // Printed only when a different key signed before; activating the current one prints nothing
  // more.
  if (old && old->selector != made.key->selector)
    std::fprintf(out, "The key of selector %s is removed; its record may go once the mail it signed has arrived.\n",
                 old->selector.c_str());
  return kExitDone;
}

}  // namespace

int RunMailDkim(const std::vector<std::string>& args, const std::string& folder, std::FILE* out, std::FILE* err) {
  if (args.empty()) return List(folder, out);
  std::vector<std::string> words;
  bool force = false, activate = false;
  // --force and --activate may each appear once, anywhere, and any other dash word returns 2.
  // --activate does not take the next word: "--activate example.org s2" and "example.org
  // --activate s2" both give words {example.org, s2}.
  for (const std::string& arg : args) {
    if (arg == "--force" && !force)
      force = true;
    else if (arg == "--activate" && !activate)
      activate = true;
    else if (!arg.starts_with("-"))
      words.push_back(arg);
    else
      return kExitUsage;
  }
  if (activate) {
    // Activation needs exactly DOMAIN and SELECTOR, and rejects --force.
    if (force || words.size() != 2) return kExitUsage;
    return Activate(folder, words[0], words[1], out, err);
  }
  // Making a key takes DOMAIN and an optional SELECTOR.
  if (words.empty() || words.size() > 2) return kExitUsage;
  return Make(folder, words[0], words.size() == 2 ? words[1] : std::string(), force, out, err);
}

}  // namespace zelko::cli
