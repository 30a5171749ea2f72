// The instance's listening socket, opened by the main process on every IPv4
// address and shared with the worker processes it forks. Owns the descriptor.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace zelko::web {

// Binds and listens on 0.0.0.0:port; invalid with *error on failure.
UniqueFd ListenOnAllAddresses(int port, std::string* error);

}  // namespace zelko::web
