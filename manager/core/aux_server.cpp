// The servers' table lookups; see aux_server.h.
#include "manager/core/aux_server.h"

#include "common/mail_port.h"
#include "manager/core/instance_list.h"

namespace zelko {

int AuxServerPort(const AuxServer& server) {
  if (server.index != kMailServer.index) return server.defaultPort;
  // A value zelkomail refuses leaves the row on the default port.
  return MailPortFromEnvironment().value_or(server.defaultPort);
}

const AuxServer* FindAuxServer(std::string_view folder) {
  for (const AuxServer* server : kAuxServers)
    if (EqualsIgnoreCase(folder, server->programName)) return server;
  return nullptr;
}

}  // namespace zelko
