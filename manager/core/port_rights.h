// May an instance listen on a port below 1024? Linux lets a process bind
// such a port when it is root (more exactly: holds CAP_NET_BIND_SERVICE),
// when its program file carries that capability (the package grants it to
// the installed launcher), or when the port lies at or above
// net.ipv4.ip_unprivileged_port_start. The New dialog proposes port 80 only
// where the launcher may bind it; a user who could not would meet a failed
// start on the first try.
#pragma once

#include <string>
#include <string_view>

namespace zelko {

inline constexpr int kProposedPort = 80;
inline constexpr int kProposedUnprivilegedPort = 8080;

// True when the value of a file's "security.capability" attribute (struct
// vfs_cap_data, revision 1, 2 or 3, little-endian) makes a program started
// from it hold CAP_NET_BIND_SERVICE: permitted and marked effective.
bool GrantsBindService(std::string_view capabilityAttribute);

// Whether a process this user starts from `launcher` may bind `port`.
bool LauncherMayBind(const std::string& launcher, int port);

// 80 when the launcher may bind it, else 8080.
int ProposedInstancePort(const std::string& launcher);

}  // namespace zelko
