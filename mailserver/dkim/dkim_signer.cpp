// The DKIM-Signature of one message; see dkim_signer.h.
#include "mailserver/dkim/dkim_signer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "mailserver/dkim/openssl_handles.h"
#include "mailserver/text/mail_address.h"

namespace zelko::mail {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature:";
constexpr std::string_view kFold = "\r\n\t";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A field name: printable characters other than ":" (RFC 5322 2.2).
bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127 && c != ':'; });
}

bool IsSigned(std::string_view lowerName) {
  return std::find(std::begin(kDkimSignedFields), std::end(kDkimSignedFields), lowerName) !=
         std::end(kDkimSignedFields);
}

// Builds the field a piece at a time, starting a new line (CR LF TAB) before
// a piece that would not fit on the current one.
class FieldFolder {
 public:
  explicit FieldFolder(std::string_view start) : m_text(start) {}
  // `spaced`: a blank separates the piece from what comes before it on its line.
  void Add(std::string_view piece, bool spaced) {
    if (Length() + piece.size() + (spaced ? 1 : 0) > kDkimLineWidth && Length() > 1) {
      m_text += kFold;
      m_lineStart = m_text.size() - 1;
    } else if (spaced) {
      m_text += ' ';
    }
    m_text += piece;
  }
  // A value that may be broken anywhere (base64), filling each line.
  void AddBreakable(std::string_view value) {
    while (!value.empty()) {
      if (Length() >= kDkimLineWidth) {
        m_text += kFold;
        m_lineStart = m_text.size() - 1;
      }
      std::string_view part = value.substr(0, kDkimLineWidth - Length());
      m_text += part;
      value.remove_prefix(part.size());
    }
  }
  const std::string& Text() const { return m_text; }

 private:
  std::size_t Length() const { return m_text.size() - m_lineStart; }

  std::string m_text;
  std::size_t m_lineStart = 0;
};

// The fields that h= names, each time it names them: for a name named again,
// the next instance upwards from the bottom of the header (RFC 6376 5.4.2);
// none when they are used up.
template <class Fields>
std::vector<const std::string*> SelectFields(const std::vector<std::string>& names, const Fields& fields) {
  std::vector<const std::string*> selected;
  std::vector<std::pair<std::string, std::size_t>> below;  // per name: the index searched up from
  for (const std::string& name : names) {
    auto at = std::find_if(below.begin(), below.end(), [&name](const auto& entry) { return entry.first == name; });
    if (at == below.end()) at = below.insert(below.end(), {name, fields.size()});
    std::size_t i = at->second;
    while (i > 0 && fields[i - 1].name != name) --i;
    if (i == 0) {
      at->second = 0;
      continue;
    }
    selected.push_back(&fields[i - 1].text);
    at->second = i - 1;
  }
  return selected;
}

// The field up to its "b=", folded as it is sent.
FieldFolder UnsignedField(const DkimSigningKey& key, std::time_t now, const std::vector<std::string>& names,
                          const std::string& bodyHash) {
  FieldFolder folder(kFieldName);
  for (const std::string& tag :
       {std::string("v=1;"), std::string("a=rsa-sha256;"), std::string("c=relaxed/relaxed;"), "d=" + key.domain + ";",
        "s=" + key.selector + ";", "t=" + std::to_string(static_cast<long long>(now)) + ";"})
    folder.Add(tag, true);
  for (std::size_t i = 0; i < names.size(); ++i)
    folder.Add((i == 0 ? "h=" : "") + names[i] + (i + 1 < names.size() ? ":" : ";"), i == 0);
  folder.Add("bh=" + Base64(bodyHash) + ";", true);
  folder.Add("b=", true);
  return folder;
}

// The RSA (PKCS #1 v1.5) signature of the SHA-256 hash of `pieces` in order.
std::optional<std::string> RsaSha256(EVP_PKEY* key, const std::vector<std::string>& pieces) {
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
  for (const std::string& piece : pieces)
    if (EVP_DigestSignUpdate(context.get(), piece.data(), piece.size()) != 1) return std::nullopt;
  std::size_t length = 0;
  if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) return std::nullopt;
  std::string signature(length, '\0');
  if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1)
    return std::nullopt;
  signature.resize(length);
  return signature;
}

}  // namespace

std::optional<std::string> DkimFromDomain(std::string_view fromValue) {
  // Quoted strings are kept (a local part may be one), comments dropped; the
  // angle address is the address when there is one, else the whole text.
  std::string plain;
  std::string angle;
  bool inAngle = false;
  bool hadAngle = false;
  bool inQuote = false;
  int comment = 0;
  for (std::size_t i = 0; i < fromValue.size(); ++i) {
    char c = fromValue[i];
    std::string& target = inAngle ? angle : plain;
    if (c == '\r' || c == '\n') continue;  // folds
    if (inQuote || comment > 0) {
      if (c == '\\' && i + 1 < fromValue.size()) {
        if (inQuote) target.append(fromValue.substr(i, 2));
        ++i;
        continue;
      }
      if (inQuote) {
        target += c;
        inQuote = c != '"';
      } else if (c == '(') {
        ++comment;
      } else if (c == ')') {
        --comment;
      }
      continue;
    }
    if (c == '(') {
      comment = 1;
      target += ' ';
    } else if (c == '"') {
      inQuote = true;
      target += c;
    } else if (c == '<') {
      if (inAngle || hadAngle) return std::nullopt;  // one address, one pair of brackets
      inAngle = hadAngle = true;
    } else if (c == '>' && inAngle) {
      inAngle = false;
    } else if (c == ',' && !inAngle) {
      break;  // the first address only
    } else {
      target += c;
    }
  }
  if (inQuote || comment > 0 || inAngle) return std::nullopt;
  std::optional<MailAddress> address = ParseMailAddress(Trim(hadAngle ? angle : plain));
  if (!address || address->kind != DomainKind::Name) return std::nullopt;
  return address->domain;
}

DkimSigner::DkimSigner(DkimKeyLookup keys, std::time_t now)
    : m_keys(std::move(keys)), m_now(now), m_body(std::make_unique<DkimBodyHash>(DkimCanonicalization::Relaxed)) {}

DkimSigner::~DkimSigner() = default;

void DkimSigner::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && m_state != State::Ended) {
    char c = bytes[i];
    switch (m_state) {
      case State::LineStart:
        m_state = c == '.' ? State::Dot : State::InLine;
        if (c == '.') ++i;
        break;
      case State::Dot:  // the line's first dot is dropped: stuffing, or the end
        m_state = c == '\r' ? State::DotCr : State::InLine;
        if (c == '\r') ++i;
        break;
      case State::DotCr:
        if (c == '\n') {
          m_state = State::Ended;
          ++i;
          if (m_inHeader) EndHeader();
        } else {
          Message("\r");
          m_state = State::Cr;
        }
        break;
      case State::InLine: {
        std::size_t end = std::min(bytes.find('\r', i), bytes.size());
        Message(bytes.substr(i, end - i));
        if (end < bytes.size()) {
          Message("\r");
          m_state = State::Cr;
          ++end;
        }
        i = end;
        break;
      }
      case State::Cr:
        if (c == '\n') {
          Message("\n");
          m_state = State::LineStart;
          ++i;
        } else {
          m_state = State::InLine;
        }
        break;
      case State::Ended:
        break;
    }
  }
}

void DkimSigner::Message(std::string_view bytes) {
  if (bytes.empty() || m_unsigned) return;
  if (!m_inHeader) {
    m_body->Feed(bytes);
    return;
  }
  // A header line ends at CR LF; "\n" comes alone after its "\r".
  if (m_line.size() + bytes.size() > kDkimMaxHeaderBytes) {
    m_unsigned = true;
    return;
  }
  m_line += bytes;
  if (m_line.size() < 2 || m_line.compare(m_line.size() - 2, 2, "\r\n") != 0) return;
  m_line.resize(m_line.size() - 2);
  HeaderLine(m_line);
  m_line.clear();
}

void DkimSigner::HeaderLine(std::string_view line) {
  if (line.empty()) {
    EndHeader();
    return;
  }
  if (IsBlank(line.front())) {  // a fold: more of the field above
    if (!m_inField) m_unsigned = true;
    if (m_keepField) {
      m_keptBytes += line.size() + 2;
      m_fields.back().text.append("\r\n").append(line);
    }
  } else {
    std::size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    if (!IsFieldName(name)) {
      m_unsigned = true;
      return;
    }
    m_inField = true;
    m_keepField = IsSigned(Lower(name));
    if (m_keepField) {
      m_keptBytes += line.size();
      m_fields.push_back(Field{Lower(name), std::string(line)});
    }
  }
  if (m_keptBytes > kDkimMaxHeaderBytes) m_unsigned = true;
}

void DkimSigner::EndHeader() {
  m_inHeader = false;
  if (m_unsigned) return;
  // The key is known once the header is: without one the body is not hashed.
  const Field* from = nullptr;
  for (const Field& field : m_fields) {
    if (field.name != "from") continue;
    if (from != nullptr) {  // more than one: which sender would the signature vouch for?
      m_unsigned = true;
      return;
    }
    from = &field;
  }
  std::optional<std::string> domain;
  if (from != nullptr) domain = DkimFromDomain(std::string_view(from->text).substr(from->text.find(':') + 1));
  if (domain) m_key = m_keys(*domain);
  if (!m_key || !m_key->key) m_unsigned = true;
}

std::optional<std::string> DkimSigner::Finish() {
  if (m_state != State::Ended || m_unsigned || !m_key) return std::nullopt;
  m_unsigned = true;  // once only
  std::string bodyHash = m_body->Finish();
  if (bodyHash.empty()) return std::nullopt;
  return Sign(bodyHash);
}

std::optional<std::string> DkimSigner::Sign(const std::string& bodyHash) {
  std::vector<std::string> names;
  for (std::string_view name : kDkimSignedFields)
    for (const Field& field : m_fields)
      if (field.name == name) names.emplace_back(name);
  for (std::string_view name : kDkimOversignedFields) names.emplace_back(name);  // none of them can be added

  FieldFolder folder = UnsignedField(*m_key, m_now, names, bodyHash);
  // The signed fields as h= selects them, then this field with an empty b=
  // and without its CR LF (RFC 6376 3.7).
  std::vector<std::string> hashed;
  for (const std::string* field : SelectFields(names, m_fields)) hashed.push_back(RelaxedHeaderField(*field));
  hashed.push_back(RelaxedHeaderField(folder.Text()));
  hashed.back().resize(hashed.back().size() - 2);

  std::optional<std::string> signature = RsaSha256(m_key->key.get(), hashed);
  if (!signature) return std::nullopt;
  folder.AddBreakable(Base64(*signature));
  return folder.Text() + "\r\n";
}

}  // namespace zelko::mail
