// The one reading of a mail address; see mail_address.h.
#include "mailserver/text/mail_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zelko::mail {
namespace {

bool IsControlOrBlank(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  // Bytes 0x00 to 0x20 cover space, tab and every other C0 control byte, and 0x7F is DEL; bytes
  // above 0x7F pass.
  return byte <= 0x20 || byte == 0x7F;
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The position of the "@" that ends the local part: the last one outside a
// quoted string. Nothing when an unquoted "@" stands before it, or a quote
// is left open.
std::optional<std::size_t> DomainSeparator(std::string_view address) {
  std::optional<std::size_t> separator;
  bool quoted = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    // A backslash escapes only inside quotes; outside them it is a plain character.
    if (quoted && c == '\\') {
      ++i;  // the escaped character is part of the quoted string
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '@' && !quoted) {
      if (separator) return std::nullopt;  // a second "@" outside quotes
      separator = i;
    }
  }
  if (quoted) return std::nullopt;
  return separator;
}

std::optional<std::uint32_t> DottedQuad(std::string_view text) {
  // Fifteen characters is the longest dotted quad, 255.255.255.255. The copy gives inet_pton the
  // terminated string it needs, and AF_INET accepts only four decimal parts.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string copy(text);
  in_addr parsed{};
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
  return parsed.s_addr;
}

bool IsDomainName(std::string_view name) {
  // Only the name's first character is held to a letter or digit; later labels may begin with "-"
  // or "_".
  if (name.empty() || !IsAsciiAlnum(name.front())) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('.', start);
    std::string_view label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty label catches "a..b", and a name such as "a.." that still ends in a dot after
    // NormalizeDomainName removed one.
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-' || c == '_'; }))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool LastLabelIsNumeric(std::string_view name) {
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is the last label and
  // "2130706433" counts as numeric.
  std::string_view last = name.substr(name.rfind('.') + 1);
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string NormalizeDomainName(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string lower(domain);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<MailAddress> ParseMailAddress(std::string_view address) {
  // The length is checked on the raw text, before a trailing dot is removed, so the dot counts
  // toward the 200.
  if (address.size() > kMaxAddress) return std::nullopt;
  if (std::any_of(address.begin(), address.end(), IsControlOrBlank)) return std::nullopt;
  std::optional<std::size_t> at = DomainSeparator(address);
  // No separator at all, or one at position 0 ("@host", an empty local part), refuses the address.
  if (!at || *at == 0) return std::nullopt;
  MailAddress parsed;
  parsed.localPart = std::string(address.substr(0, *at));
  std::string_view domain = address.substr(*at + 1);
  // A size above 2 keeps "[]" out of this branch; it then fails IsDomainName because "[" is no
  // letter or digit.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    std::optional<std::uint32_t> literal = DottedQuad(domain.substr(1, domain.size() - 2));
    if (!literal) return std::nullopt;
    parsed.kind = DomainKind::AddressLiteral;
    parsed.address = *literal;
    // The literal's domain is the text between the brackets, not lower-cased or checked as a name.
    parsed.domain = std::string(domain.substr(1, domain.size() - 2));
    return parsed;
  }
  parsed.domain = NormalizeDomainName(domain);
  if (!IsDomainName(parsed.domain)) return std::nullopt;
  if (LastLabelIsNumeric(parsed.domain)) {
    std::optional<std::uint32_t> bare = DottedQuad(parsed.domain);
    if (!bare) return std::nullopt;
    parsed.kind = DomainKind::BareAddress;
    parsed.address = *bare;
  }
  return parsed;
}

bool IsSafeLocalPart(std::string_view localPart) {
  if (localPart == "." || localPart == "..") return false;
  for (char c : localPart) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace zelko::mail
