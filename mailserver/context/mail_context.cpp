// Building the start-up context.
#include "mailserver/context/mail_context.h"

#include "mailserver/context/local_domains.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/spool/spool_constants.h"

namespace zelko::mail {

// Each path is the start folder joined with "/" and a fixed name. The retry backup folder sits
// inside the send folder.
SpoolFolders SpoolFoldersOf(const std::string& startFolder) {
  SpoolFolders folders;
  folders.start = startFolder;
  folders.receive = startFolder + "/" + kReceiveFolderName;
  folders.send = startFolder + "/" + kSendFolderName;
  folders.thirdSpool = startFolder + "/" + kThirdSpoolFolderName;
  folders.retryBackup = folders.send + "/" + kRetryBackupFolderName;
  folders.mailLog = startFolder + "/" + kMailLogName;
  return folders;
}

// The host must be moved in before the relay policy is loaded, because the policy's own addresses
// are taken from context->host.
std::shared_ptr<const MailContext> BuildMailContext(const std::string& startFolder, HostIdentity host,
                                                    std::shared_ptr<MailCounters> counters, MailLimits limits,
                                                    Clock& clock) {
  auto context = std::make_shared<MailContext>();
  context->folders = SpoolFoldersOf(startFolder);
  context->host = std::move(host);
  context->localDomains = LoadLocalDomains(startFolder);
  std::vector<std::string> own;
  // Empty slots after the last address are skipped, so the policy sees only real addresses.
  for (const std::string& address : context->host.addresses) {
    if (!address.empty()) own.push_back(address);
  }
  context->relay = RelayPolicy::Load(startFolder, std::move(own));
  // A null counters argument keeps the MailCounters that the context made by default.
  if (counters) context->counters = std::move(counters);
  context->limits = std::move(limits);
  context->clock = &clock;
  context->tls = std::make_shared<TlsSetup>(startFolder);
  return context;
}

}  // namespace zelko::mail
