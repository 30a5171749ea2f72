// The one way our servers open a listening TCP socket: IPv4, every address of
// the machine (0.0.0.0), SO_REUSEADDR so a restart need not wait for old
// connections to time out, and the platform's deepest accept queue
// (SOMAXCONN): a short queue drops handshakes in a burst and leaves clients
// that think they are connected hanging.
//
// Failures are values: an invalid descriptor, with *error (when not null)
// holding one line that names the port and the system's reason, e.g.
// "Cannot serve on port 8080: Address already in use".
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace zelko {

enum class SocketMode { Blocking, NonBlocking };

// Close-on-exec, not inherited by programs the caller starts.
UniqueFd ListenOnAllAddresses(int port, SocketMode mode, std::string* error);

}  // namespace zelko
