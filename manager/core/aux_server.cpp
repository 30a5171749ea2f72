// The servers' table lookups; see aux_server.h.
#include "manager/core/aux_server.h"

#include "common/chat_port.h"
#include "common/mail_port.h"
#include "manager/core/manager_list.h"

namespace zelko {

int AuxServerPort(const AuxServer& server) {
  // A value the server refuses leaves the row on the default port.
  if (server.index == kMailServer.index) return MailPortFromEnvironment().value_or(server.defaultPort);
  return ChatPortFromEnvironment().value_or(server.defaultPort);
}

const AuxServer* FindAuxServer(std::string_view folder) {
  for (const AuxServer* server : kAuxServers)
    if (EqualsIgnoreCase(folder, server->programName)) return server;
  return nullptr;
}

}  // namespace zelko
