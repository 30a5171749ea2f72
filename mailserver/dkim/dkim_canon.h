// DKIM canonical forms (RFC 6376 3.4): what a header field and a body become
// before they are hashed, so that the signer and every verifier hash the same
// bytes although relays may re-fold headers and touch whitespace.
//   - a header field, one at a time: "relaxed" (name in lower case, folds
//     removed, whitespace runs made one space, none around the colon or at
//     the end) or "simple" (unchanged);
//   - the body as a stream: DkimBodyCanonicalizer writes the canonical bytes
//     of each piece as it comes, holding back only what the next bytes
//     decide (a run of blanks, empty lines that may end the body);
//     DkimBodyHash feeds them to SHA-256, so a body is never held whole.
// The body's input is the message as received (lines end in CR LF, no dot
// stuffing); a lone CR or LF is an ordinary byte of its line.
// Pure state machines over bytes, except for the hash (OpenSSL's EVP).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelko::mail {

enum class DkimCanonicalization { Simple, Relaxed };

// One header field as it stands in the message: name, ":", the value with its
// folds, and its final CR LF or not. Returns the canonical field, ending in
// CR LF. A text without a colon is taken as a name with an empty value.
std::string RelaxedHeaderField(std::string_view field);
std::string SimpleHeaderField(std::string_view field);
std::string CanonicalHeaderField(DkimCanonicalization canonicalization, std::string_view field);

class DkimBodyCanonicalizer {
 public:
  // Takes the canonical bytes in order, a span at a time.
  using Sink = std::function<void(std::string_view)>;

  explicit DkimBodyCanonicalizer(DkimCanonicalization canonicalization)
      : m_relaxed(canonicalization == DkimCanonicalization::Relaxed) {}
  // Writes the canonical form of the next bytes of the body.
  void Feed(std::string_view bytes, const Sink& out);
  void Feed(std::string_view bytes, std::string& out);
  // After the last bytes: writes what the end decides. Empty lines at the
  // end are dropped; a body that does not end in CR LF gets one; an empty
  // body is CR LF for "simple" and nothing for "relaxed".
  void Finish(const Sink& out);
  void Finish(std::string& out);

 private:
  void Content(std::string_view run, const Sink& out);
  void EndLine(const Sink& out);

  bool m_relaxed;
  bool m_afterCr = false;        // a CR held back: the end of a line if LF follows
  bool m_blanks = false;         // relaxed: blanks held back within the line
  bool m_lineContent = false;    // the line has a byte that is kept
  bool m_wroteAny = false;       // some byte of the body has been written
  std::size_t m_emptyLines = 0;  // empty lines held back: written only when content follows
};

// SHA-256 of the canonical body, fed piece by piece.
class DkimBodyHash {
 public:
  explicit DkimBodyHash(DkimCanonicalization canonicalization);
  ~DkimBodyHash();
  DkimBodyHash(const DkimBodyHash&) = delete;
  DkimBodyHash& operator=(const DkimBodyHash&) = delete;

  void Feed(std::string_view bytes);
  // The 32 bytes of the digest; empty when the hash failed. Once only.
  std::string Finish();

 private:
  void Flush();

  struct Digest;
  DkimBodyCanonicalizer m_canonicalizer;
  std::unique_ptr<Digest> m_digest;
  DkimBodyCanonicalizer::Sink m_sink;
  std::string m_pending;  // canonical bytes not yet hashed
  bool m_ok = true;
};

}  // namespace zelko::mail
