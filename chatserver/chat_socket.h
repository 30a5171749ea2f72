// The chat server's listener factory. Sockets are owned by UniqueFd, which
// closes its descriptor when it goes away (the chat server has one thread).
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace zelko::chat {

// A non-blocking TCP listener on every IPv4 address of the machine.
// On failure the socket is invalid and *error says why.
UniqueFd ListenOnAllAddresses(int port, std::string* error);

}  // namespace zelko::chat
