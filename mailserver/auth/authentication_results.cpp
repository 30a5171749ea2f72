// The Authentication-Results field; see authentication_results.h.
#include "mailserver/auth/authentication_results.h"

namespace zelko::mail {
namespace {

// A value as a token when it is one (RFC 2045), else a quoted string.
std::string Value(std::string_view text) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?= ";
  // An empty text is never a token, so it is written as "\"\"".
  bool token = !text.empty();
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e || (kSpecials.find(static_cast<char>(c)) != std::string_view::npos && c != '@'))
      token = false;
  if (token) return std::string(text);
  std::string quoted = "\"";
  for (unsigned char c : text) {
    // Control bytes and DEL are dropped rather than escaped, so a CR or LF in a stranger's value
    // cannot end the field. Quotes and backslashes get a backslash.
    if (c < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += static_cast<char>(c);
  }
  return quoted + "\"";
}

std::string Property(std::string_view name, std::string_view value) {
  // An empty value gives an empty string, which leaves the whole property out.
  if (value.empty()) return {};
  return " " + std::string(name) + "=" + Value(value);
}

}  // namespace

std::string AuthenticationResultsField(std::string_view hostName, const AuthVerdicts& verdicts) {
  std::string field = "Authentication-Results: " + Value(hostName) + ";";
  field += " spf=" + std::string(ToString(verdicts.spf.result)) + Property("smtp.mailfrom", verdicts.spf.domain) + ";";
  field += " dkim=" + std::string(ToString(verdicts.dkim.result));
  // Domain and selector are written only when a signature was reported; "dkim=none" stands alone.
  if (verdicts.dkim.result != DkimResult::None)
    field += Property("header.d", verdicts.dkim.domain) + Property("header.s", verdicts.dkim.selector);
  field += "; dmarc=" + std::string(ToString(verdicts.dmarc.result)) +
           Property("header.from", verdicts.dmarc.fromDomain) + "\r\n";
  return field;
}

std::string AuthLogValue(const AuthVerdicts& verdicts) {
  return std::string("spf:") + ToString(verdicts.spf.result) + ",dkim:" + ToString(verdicts.dkim.result) +
         ",dmarc:" + ToString(verdicts.dmarc.result);
}

std::string AuthServId(std::string_view value) {
  // This is the nesting depth of comments. A backslash inside a comment skips the next byte, so
  // "(a (b) \) c) host" skips to "host".
  int comment = 0;
  std::size_t at = 0;
  for (; at < value.size(); ++at) {
    const char c = value[at];
    if (comment > 0) {
      if (c == '\\')
        ++at;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      continue;
    }
    if (c == '(')
      ++comment;
    else if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      break;
  }
  // The id ends at the first blank, ';' or '('. Surrounding double quotes are removed before the
  // id is lowered.
  const std::size_t end = value.find_first_of(" \t\r\n;(", at);
  std::string id(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
  return LowerName(id);
}

bool ClaimsHost(const HeaderField& field, std::string_view hostName) {
  if (field.name != "authentication-results") return false;
  const std::string host = LowerName(hostName);
  // An empty host name never claims a field. The value is the text after the first colon; with no
  // colon, npos + 1 wraps to zero and the whole text is read.
  return !host.empty() && AuthServId(std::string_view(field.text).substr(field.text.find(':') + 1)) == host;
}

}  // namespace zelko::mail
