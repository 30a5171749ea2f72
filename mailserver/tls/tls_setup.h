// TlsSetup: the TLS contexts of a running mail server, made from the files
// of its working folder (tls_files.h).
//
// The server's context is made again when the pair of files is replaced (a
// renewal, tls_files.h): a new STARTTLS uses the pair in place then, with no
// restart; sessions already running keep theirs. A pair that cannot be used
// leaves the last good one serving. When the files are gone (TLS turned
// off), or no pair was ever usable, there is no server context and STARTTLS
// is not offered.
//
// The client's context (outbound STARTTLS) accepts TLS 1.2 and 1.3 and
// verifies no certificate: opportunistic TLS protects against a passive
// listener only, as every exchanger's certificate cannot be checked. An
// exchanger whose handshake failed gets the next message in clear text:
// it is remembered here until the server stops. The last session of each
// exchanger (by its address) is kept too, so that its next connection
// resumes it instead of a full handshake; at most kKeptClientSessions are
// kept, and one whose handshake failed is dropped.
//
// Shared by every connection and delivery thread; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "mailserver/tls/tls_files.h"
#include "mailserver/tls/tls_session.h"

namespace zelko::mail {

inline constexpr std::size_t kKeptClientSessions = 1000;
inline constexpr std::time_t kHandshakeFailureMemory = 3600;
inline constexpr int kPairLookups = 5;  // of a pair replaced while it was being read

class TlsSetup {
 public:
  explicit TlsSetup(std::string workingFolder);

  // The server's context for a new session, or null when TLS is not set up.
  SharedSslContext ServerContext();
  // The client's context, or null when TLS is not set up (the client then
  // speaks as it always has).
  SharedSslContext ClientContext();

  // Outbound handshakes that failed, by the exchanger's IPv4 address, at
  // `now` (seconds); a failure counts for kHandshakeFailureMemory, so one
  // injected packet cannot keep an exchanger in clear text for good.
  void NoteFailedHandshake(std::uint32_t address, std::time_t now);
  bool HandshakeFailedBefore(std::uint32_t address, std::time_t now);

  // The session to resume with the exchanger at `address`, or null.
  SharedSslSession ClientSession(std::uint32_t address);
  // Keeps `session` (when not null) for the exchanger's next connection.
  void KeepClientSession(std::uint32_t address, SharedSslSession session);

 private:
  const std::string m_folder;
  std::mutex m_mutex;
  std::string m_stamp;  // of the pair m_server was made from
  SharedSslContext m_server;
  SharedSslContext m_client;
  std::map<std::uint32_t, std::time_t> m_failedHandshakes;  // address -> when
  std::map<std::uint32_t, SharedSslSession> m_clientSessions;
};

// A server context from the two PEM files; null when they cannot be used.
SharedSslContext MakeServerContext(const TlsFiles& files);
// The opportunistic client context.
SharedSslContext MakeClientContext();
// The client context towards a relay host: TLS 1.2 or 1.3, the peer's
// certificate verified against the PEM file `caFile` (empty: the system's
// trust store, /etc/ssl/certs) and, at each connection, against the relay's
// name (TlsSession::Connect). Null, with `error` saying why, when the file
// cannot be read.
SharedSslContext MakeVerifyingClientContext(const std::string& caFile, std::string& error);

}  // namespace zelko::mail
