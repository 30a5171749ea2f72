// The two socket calls of the server's side of a connection: a send that
// sends everything, and a receive that waits no longer than a limit; and
// the same two on a connection's stream, which after STARTTLS is its TLS
// session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace zelko::mail {

// Sends all of `bytes`; false when the send fails or sends nothing.
bool SendAll(int socket, std::string_view bytes);

// recv() that waits at most `limit` for the first byte: -1 with errno
// ETIMEDOUT when nothing came in time, else what recv() returns.
ssize_t ReceiveWithin(int socket, char* buffer, std::size_t size, std::chrono::milliseconds limit);

struct SmtpConnection;
// SendAll and ReceiveWithin on the connection's stream. A TLS send waits
// no longer than the context's idle limit.
bool SendToClient(SmtpConnection& connection, std::string_view bytes);
ssize_t ReceiveFromClient(SmtpConnection& connection, char* buffer, std::size_t size, std::chrono::milliseconds limit);

}  // namespace zelko::mail
