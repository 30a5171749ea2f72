// TLS over a non-blocking socket with deadlines; see tls_session.h.
#include "mailserver/tls/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

namespace zelko::mail {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool IsHostName(std::string_view name) {
  in_addr address{};
  // False for an empty name and for text that inet_pton reads as an IPv4 address; SNI carries host
  // names only.
  return !name.empty() && ::inet_pton(AF_INET, std::string(name).c_str(), &address) != 1;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// peer has gone; every other send of the process passes MSG_NOSIGNAL. A
// process that uses TLS ignores the signal: the write fails with EPIPE and
// the session ends as for any lost peer.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  // call_once sets the handler once, when the first session starts, even when threads start
  // sessions together.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Why a client's handshake failed, as the mail log says it.
std::string HandshakeFailure(SSL* ssl) {
  // Verification comes first: a refused peer certificate gives, e.g., "certificate verify failed:
  // certificate has expired". Otherwise the text is the last queued reason. A timeout queues
  // nothing, because each SSL call starts with a cleared queue, so it gives "handshake failed".
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string("handshake failed");
}

}  // namespace

SharedSslContext ShareSslContext(SSL_CTX* context) {
  if (context == nullptr) return nullptr;
  // SslDeleter's overload for SSL_CTX frees the context once the last holder lets go.
  return SharedSslContext(context, SslDeleter{});
}

TlsSession::TlsSession(SharedSslContext context, SslPtr ssl, int socket)
    : m_context(std::move(context)), m_ssl(std::move(ssl)), m_socket(socket) {
  // Before the handshake no version or cipher is agreed; Handshake sets this text again when the
  // handshake is done.
  m_description = std::string(SSL_get_version(m_ssl.get())) + "/" + SSL_get_cipher_name(m_ssl.get());
}

bool TlsSession::WaitFor(int result, SteadyClock::time_point deadline) {
  short events = 0;
  // Only WANT_READ or WANT_WRITE leads to a wait. Any other result, such as a closed peer or a
  // protocol error, ends the call with errno ECONNRESET.
  switch (SSL_get_error(m_ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      events = POLLIN;
      break;
    case SSL_ERROR_WANT_WRITE:
      events = POLLOUT;
      break;
    default:
      errno = ECONNRESET;
      return false;
  }
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms rather than 0, which would return at once and spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd entry{m_socket, events, 0};
    // The wait is clamped to INT_MAX milliseconds, poll's largest timeout.
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // Ready includes POLLHUP and POLLERR: the SSL call then runs again and finds the error itself.
    // A result of 0 means poll's time ran out.
    return ready > 0;
  }
}

std::unique_ptr<TlsSession> TlsSession::Handshake(const SharedSslContext& context, int socket, bool server,
                                                  std::string_view serverName, std::chrono::milliseconds limit,
                                                  const SharedSslSession& resume, std::string* failure) {
  if (!context) return nullptr;
  IgnoreBrokenPipes();
  int flags = ::fcntl(socket, F_GETFL);
  // Non-blocking, so SSL_accept, SSL_connect, reads and writes return WANT_* instead of blocking
  // past the deadline.
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
  SslPtr ssl(SSL_new(context.get()));
  // Failures before the handshake return null without setting `failure`.
  if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) return nullptr;
  if (!server && IsHostName(serverName)) SSL_set_tlsext_host_name(ssl.get(), std::string(serverName).c_str());
  // A verifying context checks the chain; the name is checked here, per
  // connection: a certificate of the right authority for another host is
  // refused as well.
  if (!server && (SSL_CTX_get_verify_mode(context.get()) & SSL_VERIFY_PEER) != 0 &&
      SSL_set1_host(ssl.get(), std::string(serverName).c_str()) != 1)
    return nullptr;
  // A session that cannot be set (another version, say) is no error: the
  // handshake is a full one.
  if (!server && resume && SSL_set_session(ssl.get(), resume.get()) != 1) ERR_clear_error();
  // The session exists before the handshake so that WaitFor can use its socket and SSL.
  std::unique_ptr<TlsSession> session(new TlsSession(context, std::move(ssl), socket));
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    // Cleared before each try, so HandshakeFailure sees only this call's errors.
    ERR_clear_error();
    int result = server ? SSL_accept(session->m_ssl.get()) : SSL_connect(session->m_ssl.get());
    if (result == 1) break;
    if (!session->WaitFor(result, deadline)) {
      if (failure != nullptr) *failure = HandshakeFailure(session->m_ssl.get());
      return nullptr;
    }
  }
  session->m_description =
      std::string(SSL_get_version(session->m_ssl.get())) + "/" + SSL_get_cipher_name(session->m_ssl.get());
  return session;
}

std::unique_ptr<TlsSession> TlsSession::Accept(const SharedSslContext& context, int socket,
                                               std::chrono::milliseconds limit) {
  // A server sends no SNI, offers no session and reports no reason.
  return Handshake(context, socket, true, {}, limit, nullptr, nullptr);
}

std::unique_ptr<TlsSession> TlsSession::Connect(const SharedSslContext& context, int socket,
                                                std::string_view serverName, std::chrono::milliseconds limit,
                                                const SharedSslSession& resume, std::string* failure) {
  return Handshake(context, socket, false, serverName, limit, resume, failure);
}

bool TlsSession::resumed() const { return SSL_session_reused(m_ssl.get()) == 1; }

SharedSslSession TlsSession::ResumableSession() const {
  // SSL_get1_session takes a reference of its own. The shared_ptr owns it, so returning null also
  // frees it. With TLS 1.3, before the ticket has arrived, the session is not resumable and the
  // result is null.
  SSL_SESSION* session = SSL_get1_session(m_ssl.get());
  if (session == nullptr) return nullptr;
  SharedSslSession shared(session, SslDeleter{});
  return SSL_SESSION_is_resumable(session) == 1 ? shared : nullptr;
}

// One deadline covers the whole send, not each piece. A write may also want a read (a TLS 1.3 key
// update, for one), and WaitFor handles either.
bool TlsSession::SendAll(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!bytes.empty()) {
    ERR_clear_error();
    std::size_t sent = 0;
    int result = SSL_write_ex(m_ssl.get(), bytes.data(), bytes.size(), &sent);
    if (result == 1) {
      bytes.remove_prefix(sent);
      continue;
    }
    if (!WaitFor(result, deadline)) return false;
  }
  return true;
}

void TlsSession::Close() {
  ERR_clear_error();
  // The result is ignored, so the peer's close_notify is never awaited. Clearing before and after
  // keeps errors out of the thread's next OpenSSL call.
  SSL_shutdown(m_ssl.get());
  ERR_clear_error();
}

ssize_t TlsSession::ReceiveWithin(char* buffer, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    // Returns as soon as any bytes arrive, up to `size`, not once `size` is filled.
    int result = SSL_read_ex(m_ssl.get(), buffer, size, &got);
    if (result == 1) return static_cast<ssize_t>(got);
    // close_notify is checked before WaitFor, which would report it as ECONNRESET.
    if (SSL_get_error(m_ssl.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!WaitFor(result, deadline)) {
      // The caller sees either ETIMEDOUT or ECONNRESET.
      if (errno != ETIMEDOUT) errno = ECONNRESET;
      return -1;
    }
  }
}

}  // namespace zelko::mail
