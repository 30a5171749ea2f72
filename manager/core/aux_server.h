// The two single servers the manager controls besides the instances: the
// mail server and the chat server. Every difference between them lives in
// this table; the operations on them are AuxServerControl's.
#pragma once

#include <string_view>

#include "manager/core/manager_list.h"

namespace zelko {

struct AuxServer {
  int index;                     // 0 mail, 1 chat: slot of the process and row AuxServerControl keeps
  std::string_view programName;  // row column 0, program file and pid file name
  int defaultPort;               // port probed
  std::string_view description;  // row column 3
  RowIcon icon;
  std::string_view noPidMessage;  // the pid file gives no process
};

inline constexpr AuxServer kMailServer{
    0, "zelkomail", 25, "SMTP Server", RowIcon::MailServer, "Can't find [mailserver.pid]\nYou must manual-stopping"};
inline constexpr AuxServer kChatServer{1,
                                       "zelkochat",
                                       2062,
                                       "Chatting Server",
                                       RowIcon::ChatServer,
                                       "Can't find [chatserver.pid]\nYou must manual-stopping"};
inline constexpr const AuxServer* kAuxServers[] = {&kMailServer, &kChatServer};

// The port of a server's setting: the one its variable names
// (ZELKOMAIL_PORT, ZELKOCHAT_PORT), else its default. Read once, into the
// server's entry when it is made (CServerEntry::Server); probes, starts,
// units and qzctl take the entry's port.
int AuxServerPort(const AuxServer& server);

}  // namespace zelko
