// DkimSigner: the DKIM-Signature header field (RFC 6376: rsa-sha256,
// relaxed/relaxed) of one message, read in the SMTP transfer form that is
// sent to an exchanger (smtp_data.h: CR LF lines, leading dots doubled, the
// data ending at CR LF "." CR LF), so that the signature covers exactly what
// the exchanger receives. Delivery reads the message twice: first through a
// signer, then to send the field and the message.
//
//   - Dot stuffing is undone and nothing after the end of data is read.
//   - The header's fields are kept only as far as they are signed (those of
//     kDkimSignedFields); the body is hashed as it streams and never kept.
//   - The key is chosen by the domain of the From: field's address, taken
//     out of its display name, angle brackets and comments and read by
//     ParseMailAddress; the lookup decides (the keyring's: the domain, else
//     its nearest parent that has a key).
//   - h= lists each signed field as often as the message has it, and the
//     fields of kDkimOversignedFields once more: a verifier then takes an
//     added From:, Subject:, Reply-To: ... field, which a reader's program
//     would show instead of the signed one, as a changed message.
//
// No signature, only nothing, when: the message has no From: field or more
// than one, its address has no domain name, the domain has no key, the
// header is not a header (a line that is neither a field nor a fold) or
// holds more than kDkimMaxHeaderBytes of signed fields, the data did not end,
// or OpenSSL failed. A signer is used by one thread; keys may be shared.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/dkim/dkim_canon.h"

namespace zelko::mail {

inline constexpr std::size_t kDkimMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kDkimLineWidth = 78;  // characters of a line of the field, CR LF not counted

// The fields RFC 6376 5.4.1 asks to sign, and those that say what the body
// is (its identifier and MIME fields), in the order h= lists them.
// clang-format off
inline constexpr std::string_view kDkimSignedFields[] = {
    "from", "sender", "reply-to", "subject", "date", "message-id", "to", "cc", "in-reply-to", "references",
    "resent-date", "resent-from", "resent-to", "resent-cc",
    "list-id", "list-help", "list-unsubscribe", "list-subscribe", "list-post", "list-owner", "list-archive",
    "mime-version", "content-type", "content-transfer-encoding"};
// clang-format on

// The fields RFC 6376 8.15 names for oversigning: h= lists each once more
// than the message has it (a field it lacks once), so none can be added.
inline constexpr std::string_view kDkimOversignedFields[] = {
    "from",       "to",           "cc",           "subject",     "reply-to",  "date",
    "message-id", "mime-version", "content-type", "in-reply-to", "references"};

struct DkimSigningKey {
  std::string domain;  // lower case, the d= value
  std::string selector;
  std::shared_ptr<EVP_PKEY> key;  // an RSA private key
};

// The key for a From: domain (lower case, no trailing dot); nothing when the
// domain has none.
using DkimKeyLookup = std::function<std::optional<DkimSigningKey>(std::string_view domain)>;

// The domain of the first address of a From: field's value (its folds,
// comments, display name and angle brackets allowed), in lower case; nothing
// when there is no address with a domain name.
std::optional<std::string> DkimFromDomain(std::string_view fromValue);

class DkimSigner {
 public:
  // `now` is the signing time (t=).
  DkimSigner(DkimKeyLookup keys, std::time_t now);
  ~DkimSigner();
  DkimSigner(const DkimSigner&) = delete;
  DkimSigner& operator=(const DkimSigner&) = delete;

  // The next bytes of the transfer form; bytes after the end of data are
  // ignored.
  void Feed(std::string_view transferBytes);
  bool Ended() const { return m_state == State::Ended; }
  // The whole field to put before the message: "DKIM-Signature: ..." in
  // lines of at most kDkimLineWidth characters (a d= value too long for one
  // line excepted), each ending in CR LF; nothing when the message is not
  // signed (see above). Once only.
  std::optional<std::string> Finish();

 private:
  // Un-stuffing: where the transfer form stands.
  enum class State { LineStart, Dot, DotCr, InLine, Cr, Ended };
  struct Field {
    std::string name;  // lower case
    std::string text;  // as in the message, folds included, without the last CR LF
  };

  void Message(std::string_view bytes);
  void HeaderLine(std::string_view line);
  void EndHeader();
  std::optional<std::string> Sign(const std::string& bodyHash);

  DkimKeyLookup m_keys;
  std::time_t m_now;
  State m_state = State::LineStart;
  bool m_inHeader = true;
  bool m_unsigned = false;  // decided: no signature (the body is not hashed then)
  std::string m_line;       // the header line being read, up to its CR LF
  std::vector<Field> m_fields;
  bool m_inField = false;    // a field has begun (so a fold may follow)
  bool m_keepField = false;  // the field being read is signed
  std::size_t m_keptBytes = 0;
  std::optional<DkimSigningKey> m_key;
  std::unique_ptr<DkimBodyHash> m_body;
};

}  // namespace zelko::mail
