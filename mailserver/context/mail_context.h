// MailContext: the values the mail server fixes at start-up, before any of
// its threads runs: the spool folders, the host name, the local address
// list and the maximum message size. It is built once (BuildMailContext) and
// then only read, through a std::shared_ptr<const MailContext> that every
// connection and the sender thread hold; so any thread may read it at any
// time without a lock.
//
// MailCounters is the mutable part shared by the threads: the DNS query
// counter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mailserver/context/mail_constants.h"

namespace zelko::mail {

struct SpoolFolders {
  std::string start;
  std::string receive;      // start folder + "/tmp"
  std::string send;         // start folder + "/s_spool"
  std::string thirdSpool;   // start folder + "/r_spool"
  std::string retryBackup;  // send folder + "/try_backup" (not created here)
};

// The spool folders under a start folder, each path whole.
SpoolFolders SpoolFoldersOf(const std::string& startFolder);

struct HostIdentity {
  std::string hostName;
  std::array<std::string, kMaxLocalAddresses> addresses;  // "%d.%d.%d.%d"; empty entries after the last
};

struct MailContext {
  SpoolFolders folders;
  HostIdentity host;
  std::int32_t maxMessageSize = kMaxMessageSize;
};

struct MailCounters {
  std::atomic<std::uint16_t> dnsQueryCounter{1};
};

std::shared_ptr<const MailContext> BuildMailContext(const std::string& startFolder, HostIdentity host);

}  // namespace zelko::mail
