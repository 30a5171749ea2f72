// DKIM canonical forms; see dkim_canon.h.
#include "mailserver/dkim/dkim_canon.h"

#include <openssl/evp.h>

#include <algorithm>

#include "mailserver/dkim/openssl_handles.h"

namespace zelko::mail {
namespace {

constexpr std::size_t kHashChunk = 64 * 1024;  // canonical bytes gathered before each digest update

// Held-back empty lines are written from this, a block at a time.
constexpr std::string_view kLineEnds =
    "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"
    "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view WithoutLineEnd(std::string_view field) {
  if (field.size() >= 2 && field.substr(field.size() - 2) == "\r\n") field.remove_suffix(2);
  return field;
}

}  // namespace

std::string RelaxedHeaderField(std::string_view field) {
  field = WithoutLineEnd(field);
  std::size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);

  std::string out;
  out.reserve(field.size() + 3);
  for (char c : name) out += Lower(c);
  out += ':';
  // Unfolding drops each CR LF; every run of blanks (a fold's included)
  // becomes one space, except at the value's start and end.
  bool blanks = false;
  bool started = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      ++i;
    } else if (IsBlank(c)) {
      blanks = true;
    } else {
      if (blanks && started) out += ' ';
      blanks = false;
      started = true;
      out += c;
    }
  }
  out += "\r\n";
  return out;
}

std::string SimpleHeaderField(std::string_view field) {
  std::string out(WithoutLineEnd(field));
  out += "\r\n";
  return out;
}

std::string CanonicalHeaderField(DkimCanonicalization canonicalization, std::string_view field) {
  return canonicalization == DkimCanonicalization::Relaxed ? RelaxedHeaderField(field) : SimpleHeaderField(field);
}

void DkimBodyCanonicalizer::Content(std::string_view run, const Sink& out) {
  if (!m_lineContent) {
    // The empty lines held back did not end the body after all.
    while (m_emptyLines > 0) {
      std::size_t lines = std::min(m_emptyLines, kLineEnds.size() / 2);
      out(kLineEnds.substr(0, 2 * lines));
      m_emptyLines -= lines;
    }
    m_lineContent = true;
  }
  if (m_blanks) out(" ");
  m_blanks = false;
  out(run);
  m_wroteAny = true;
}

void DkimBodyCanonicalizer::EndLine(const Sink& out) {
  // Blanks at the end of a line are dropped (relaxed); an empty line waits
  // until content shows that it does not end the body.
  m_blanks = false;
  if (m_lineContent) {
    out("\r\n");
  } else {
    ++m_emptyLines;
  }
  m_lineContent = false;
}

void DkimBodyCanonicalizer::Feed(std::string_view bytes, const Sink& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    if (m_afterCr) {
      m_afterCr = false;
      if (c == '\n') {
        EndLine(out);
        ++i;
        continue;
      }
      Content("\r", out);
    }
    if (c == '\r') {
      m_afterCr = true;
      ++i;
    } else if (m_relaxed && IsBlank(c)) {
      m_blanks = true;
      ++i;
    } else {
      // Bytes that are kept as they are go out as one run.
      std::size_t end = i + 1;
      while (end < bytes.size() && bytes[end] != '\r' && !(m_relaxed && IsBlank(bytes[end]))) ++end;
      Content(bytes.substr(i, end - i), out);
      i = end;
    }
  }
}

void DkimBodyCanonicalizer::Feed(std::string_view bytes, std::string& out) {
  Feed(bytes, [&out](std::string_view run) { out += run; });
}

void DkimBodyCanonicalizer::Finish(const Sink& out) {
  if (m_afterCr) Content("\r", out);
  m_afterCr = false;
  if (m_lineContent) EndLine(out);
  m_emptyLines = 0;
  m_blanks = false;
  if (!m_relaxed && !m_wroteAny) out("\r\n");
  m_wroteAny = true;
}

void DkimBodyCanonicalizer::Finish(std::string& out) {
  Finish([&out](std::string_view run) { out += run; });
}

struct DkimBodyHash::Digest {
  MdCtxPtr context{EVP_MD_CTX_new()};
};

DkimBodyHash::DkimBodyHash(DkimCanonicalization canonicalization)
    : m_canonicalizer(canonicalization), m_digest(std::make_unique<Digest>()) {
  // Canonical runs are gathered and hashed a chunk at a time: few digest
  // calls, and never more than about a chunk held.
  m_sink = [this](std::string_view run) {
    m_pending += run;
    if (m_pending.size() >= kHashChunk) Flush();
  };
  m_ok = m_digest->context && EVP_DigestInit_ex(m_digest->context.get(), EVP_sha256(), nullptr) == 1;
}

DkimBodyHash::~DkimBodyHash() = default;

void DkimBodyHash::Flush() {
  if (m_ok && !m_pending.empty())
    m_ok = EVP_DigestUpdate(m_digest->context.get(), m_pending.data(), m_pending.size()) == 1;
  m_pending.clear();
}

void DkimBodyHash::Feed(std::string_view bytes) { m_canonicalizer.Feed(bytes, m_sink); }

std::string DkimBodyHash::Finish() {
  m_canonicalizer.Finish(m_sink);
  Flush();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!m_ok || EVP_DigestFinal_ex(m_digest->context.get(), digest, &length) != 1) {
    m_ok = false;
    return {};
  }
  m_ok = false;  // once only
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace zelko::mail
