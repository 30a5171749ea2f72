// The servers' table lookups; see aux_server.h.
#include "manager/core/aux_server.h"

#include "common/chat_port.h"
#include "common/mail_port.h"

namespace zelko {

int AuxServerPort(const AuxServer& server) {
  // A value the server refuses leaves the row on the default port.
  if (server.index == kMailServer.index) return MailPortFromEnvironment().value_or(server.defaultPort);
  return ChatPortFromEnvironment().value_or(server.defaultPort);
}

}  // namespace zelko
