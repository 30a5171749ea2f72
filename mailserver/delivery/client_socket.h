// The TCP connection of one delivery attempt to a mail exchanger: connect,
// send whole commands, receive one reply piece at a time. Every wait has a
// limit, so an exchanger that stops answering ends the attempt through the
// dialogue's usual failure path instead of holding its thread.
//
// After StartTls every send and receive goes through the TLS session.
//
// Owned by the delivery thread. `Abort` may be called from another thread
// (the delivery watchdog): it shuts the connection down, so a blocked
// connect, send or receive returns at once with a failure.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mailserver/tls/tls_session.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

struct ClientTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds read{std::chrono::minutes(5)};
};

class ClientSocket {
 public:
  // Creates the socket; valid() is false when that failed.
  ClientSocket();
  bool valid() const { return m_fd.valid(); }

  // Connects to an IPv4 address (network byte order) within the limit.
  bool Connect(in_addr_t address, std::uint16_t port, std::chrono::milliseconds limit);
  // Sends all of `bytes`; false when the peer took none of a piece, on an
  // error or after Abort.
  bool Send(std::string_view bytes);
  // One receive of at most `maxBytes`; empty when the peer closed, on an
  // error, after the limit or after Abort.
  std::string Receive(std::size_t maxBytes, std::chrono::milliseconds limit);

  // The client's TLS handshake within the limit, resuming `resume` (an
  // earlier session with the same exchanger) where the exchanger agrees;
  // false when it failed (the connection is then unusable).
  // `failure`, when given, gets the reason of a failed handshake.
  bool StartTls(const SharedSslContext& context, std::string_view serverName, std::chrono::milliseconds limit,
                const SharedSslSession& resume = nullptr, std::string* failure = nullptr);
  // The session after StartTls, else null.
  const TlsSession* tls() const { return m_tls.get(); }

  // Thread-safe: ends every wait of the owner at once.
  void Abort();
  void Close();

 private:
  bool WaitFor(short events, std::chrono::milliseconds limit);

  // The descriptor is closed only under the mutex, so Abort never shuts
  // down a number that has been reused by another socket.
  std::mutex m_closeMutex;
  UniqueFd m_fd;
  std::unique_ptr<TlsSession> m_tls;
  std::atomic<bool> m_aborted{false};
};

}  // namespace zelko::mail
