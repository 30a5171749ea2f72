// Which process listens on a TCP port of this machine, from /proc: the
// listening sockets of /proc/net/tcp and tcp6, and the process that holds
// one of them open. For telling the operator what to stop when a port is
// taken. Processes of other users may not be visible without the right.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

struct PortOwner {
  pid_t pid = 0;
  std::string name;  // /proc/PID/comm
};

std::optional<PortOwner> FindPortOwner(int port);

// The socket inodes listening on the port in one /proc/net/tcp(6) text.
std::vector<unsigned long> ListeningInodes(std::string_view table, int port);

}  // namespace zelko
