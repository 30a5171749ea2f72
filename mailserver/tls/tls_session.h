// TlsSession: one TLS session over a connected TCP socket, for either side
// of an SMTP connection after STARTTLS. Every wait (the handshake, a send,
// a receive) has a deadline, so a peer that stalls in the middle of a TLS
// record cannot hold the thread longer than the connection's limits allow.
// The socket is switched to non-blocking mode for the session's life; its
// owner keeps the descriptor. A shutdown(2) of the socket from another
// thread ends every wait at once with a failure.
//
// Owned and used by one thread; the SSL_CTX it comes from may be shared.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zelko::mail {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
// A client's session (its ticket) that a later connection to the same peer
// may resume.
using SharedSslSession = std::shared_ptr<SSL_SESSION>;
using SharedSslContext = std::shared_ptr<SSL_CTX>;

// Takes ownership of `context` (null stays null).
SharedSslContext ShareSslContext(SSL_CTX* context);

class TlsSession {
 public:
  // The server's handshake on `socket`; null when it fails or does not end
  // within `limit`.
  static std::unique_ptr<TlsSession> Accept(const SharedSslContext& context, int socket,
                                            std::chrono::milliseconds limit);
  // The client's handshake, naming `serverName` (SNI) when it is a host name;
  // offers to resume `resume` (a session of the same peer) when given. A
  // peer that declines gets a full handshake. A context that verifies its
  // peers (a relay's, tls_setup.h) also requires the certificate to name
  // `serverName` (host name or address). On failure `failure`, when given,
  // gets the reason: "certificate verify failed: ..." or OpenSSL's text.
  static std::unique_ptr<TlsSession> Connect(const SharedSslContext& context, int socket, std::string_view serverName,
                                             std::chrono::milliseconds limit, const SharedSslSession& resume = nullptr,
                                             std::string* failure = nullptr);

  // Sends all of `bytes` within `limit`; false on failure.
  bool SendAll(std::string_view bytes, std::chrono::milliseconds limit);
  // Like recv(): the bytes received (at least one), 0 when the peer closed
  // the session, -1 on failure (errno ETIMEDOUT when nothing came within
  // `limit`).
  ssize_t ReceiveWithin(char* buffer, std::size_t size, std::chrono::milliseconds limit);

  // Tells the peer that the session ends (close_notify), without waiting for
  // its answer.
  void Close();

  // "TLSv1.3/TLS_AES_256_GCM_SHA384": the version and cipher, as the mail
  // log shows them.
  const std::string& description() const { return m_description; }
  // True when the handshake resumed an earlier session.
  bool resumed() const;
  // A client's session as it stands now, for the next connection to the
  // same peer: with TLS 1.3 its ticket comes after the handshake, so this is
  // asked once the session has carried a reply. Null when it cannot be
  // resumed.
  SharedSslSession ResumableSession() const;

 private:
  TlsSession(SharedSslContext context, SslPtr ssl, int socket);
  static std::unique_ptr<TlsSession> Handshake(const SharedSslContext& context, int socket, bool server,
                                               std::string_view serverName, std::chrono::milliseconds limit,
                                               const SharedSslSession& resume, std::string* failure);
  // Waits for what the last SSL call wants; false on failure or timeout.
  bool WaitFor(int result, std::chrono::steady_clock::time_point deadline);

  SharedSslContext m_context;  // lives as long as the session
  SslPtr m_ssl;
  int m_socket;
  std::string m_description;
};

}  // namespace zelko::mail
