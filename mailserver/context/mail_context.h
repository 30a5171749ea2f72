// Process-wide values of the mail server: its folders, the host name, the
// local address list, the maximum message size and the DNS query counter.
//
// The start-up writes each value once before any thread that reads it is
// started (folders and counter before the listener, the host name, the
// address list and the size before the listener's first accept); afterwards
// they are only read. Tests set them the same way before starting threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace zelko::mail {

struct MailValues {
  std::string startFolder;
  std::string receiveFolder;      // start folder + "/tmp"
  std::string sendFolder;         // start folder + "/s_spool"
  std::string thirdSpoolFolder;   // start folder + "/r_spool"
  std::string retryBackupFolder;  // send folder + "/try_backup" (not created here)
  std::string hostName;
  std::array<std::string, 10> localAddresses;  // "%d.%d.%d.%d"; empty entries after the last
  std::int32_t maxMessageSize = 3145728;
  std::atomic<std::uint16_t> dnsQueryCounter{0};
};

MailValues& Values();

// Fills the folder paths from a start folder (cut to the path width).
void SetFolders(const std::string& startFolder);

}  // namespace zelko::mail
