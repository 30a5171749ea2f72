// Storage of the process-wide values.
#include "mailserver/context/mail_context.h"

#include "mailserver/context/mail_constants.h"
#include "mailserver/spool/bounded_text.h"
#include "mailserver/spool/spool_constants.h"

namespace zelko::mail {
namespace {

std::string Join(const std::string& folder, const char* name) {
  return CopyBounded(folder + "/" + name, static_cast<long>(kPathWidth));
}

}  // namespace

MailValues& Values() {
  static MailValues values;
  return values;
}

void SetFolders(const std::string& startFolder) {
  MailValues& v = Values();
  v.startFolder = CopyBounded(startFolder, static_cast<long>(kPathWidth));
  v.receiveFolder = Join(v.startFolder, kReceiveFolderName);
  v.sendFolder = Join(v.startFolder, kSendFolderName);
  v.thirdSpoolFolder = Join(v.startFolder, kThirdSpoolFolderName);
  v.retryBackupFolder = Join(v.sendFolder, kRetryBackupFolderName);
}

}  // namespace zelko::mail
