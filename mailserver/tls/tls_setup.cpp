// TLS contexts made from the working folder's files; see tls_setup.h.
#include "mailserver/tls/tls_setup.h"

#include <openssl/err.h>

namespace zelko::mail {
namespace {

// What every context of the server shares: TLS 1.2 and 1.3 only, and no
// buffers kept for idle sessions (hundreds of them may wait on a client).
bool Restrict(SSL_CTX* context) {
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

}  // namespace

SharedSslContext MakeServerContext(const TlsFiles& files) {
  SharedSslContext context = ShareSslContext(SSL_CTX_new(TLS_server_method()));
  if (!context || !Restrict(context.get())) return nullptr;
  // One TLS 1.3 session ticket, not two: a client that comes back resumes
  // with it, and the handshake ends a write sooner.
  SSL_CTX_set_num_tickets(context.get(), 1);
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

SharedSslContext MakeClientContext() {
  SharedSslContext context = ShareSslContext(SSL_CTX_new(TLS_client_method()));
  if (!context || !Restrict(context.get())) return nullptr;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

SharedSslContext MakeVerifyingClientContext(const std::string& caFile, std::string& error) {
  SharedSslContext context = ShareSslContext(SSL_CTX_new(TLS_client_method()));
  if (!context || !Restrict(context.get())) {
    error = "no TLS client context";
    return nullptr;
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context.get()) == 1
                                     : SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) == 1;
  ERR_clear_error();
  if (!loaded) {
    error = caFile.empty() ? "cannot read the system's trust store" : "cannot read the certificates of " + caFile;
    return nullptr;
  }
  return context;
}

TlsSetup::TlsSetup(std::string workingFolder) : m_folder(std::move(workingFolder)) {}

SharedSslContext TlsSetup::ServerContext() {
  std::optional<TlsPair> pair = CurrentTlsPair(m_folder);
  std::lock_guard lock(m_mutex);
  if (!pair) {  // TLS turned off
    m_stamp.clear();
    m_server = nullptr;
    return nullptr;
  }
  // A pair whose folder went by a replacement after it was looked up is
  // looked up again (a few times, as replacements may follow each other);
  // a pair that cannot be used leaves the last good one in use, and the
  // next session looks again.
  for (int look = 0; look < kPairLookups && (!m_server || pair->stamp != m_stamp); ++look) {
    if (SharedSslContext fresh = MakeServerContext(pair->files)) {
      m_server = std::move(fresh);
      m_stamp = pair->stamp;
      break;
    }
    std::optional<TlsPair> again = CurrentTlsPair(m_folder);
    if (!again || again->stamp == pair->stamp) break;  // not replaced: this pair is unusable
    pair = std::move(again);
  }
  return m_server;
}

SharedSslContext TlsSetup::ClientContext() {
  if (!CurrentTlsPair(m_folder)) return nullptr;
  std::lock_guard lock(m_mutex);
  if (!m_client) m_client = MakeClientContext();
  return m_client;
}

void TlsSetup::NoteFailedHandshake(std::uint32_t address, std::time_t now) {
  std::lock_guard lock(m_mutex);
  // Forgotten failures go, so the table holds the last hour's only.
  std::erase_if(m_failedHandshakes,
                [now](const auto& failed) { return now - failed.second >= kHandshakeFailureMemory; });
  m_failedHandshakes[address] = now;
  m_clientSessions.erase(address);
}

SharedSslSession TlsSetup::ClientSession(std::uint32_t address) {
  std::lock_guard lock(m_mutex);
  auto kept = m_clientSessions.find(address);
  if (kept == m_clientSessions.end()) return nullptr;
  // OpenSSL marks a session whose connection was cut off (no close_notify)
  // as not to be resumed: that one goes.
  if (SSL_SESSION_is_resumable(kept->second.get()) != 1) {
    m_clientSessions.erase(kept);
    return nullptr;
  }
  return kept->second;
}

void TlsSetup::KeepClientSession(std::uint32_t address, SharedSslSession session) {
  if (!session) return;
  std::lock_guard lock(m_mutex);
  // Full: one of the others makes room (the next connection to it makes a
  // full handshake and is kept again).
  if (m_clientSessions.size() >= kKeptClientSessions && !m_clientSessions.contains(address))
    m_clientSessions.erase(m_clientSessions.begin());
  m_clientSessions[address] = std::move(session);
}

bool TlsSetup::HandshakeFailedBefore(std::uint32_t address, std::time_t now) {
  std::lock_guard lock(m_mutex);
  auto failed = m_failedHandshakes.find(address);
  return failed != m_failedHandshakes.end() && now - failed->second < kHandshakeFailureMemory;
}

}  // namespace zelko::mail
