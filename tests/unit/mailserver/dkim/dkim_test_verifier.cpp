// The tests' DKIM verifier and key; see dkim_test_verifier.h.
#include "tests/unit/mailserver/dkim/dkim_test_verifier.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <utility>
#include <vector>

#include "mailserver/dkim/dkim_canon.h"
#include "mailserver/dkim/openssl_handles.h"

namespace zelko::mail::test {
namespace {

// CR and LF count as blanks too, so folds inside tag values go along with spaces and tabs.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes blanks everywhere, not only at the ends, so a b= value folded over several lines becomes
// one base64 string.
std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!IsBlank(c)) out += c;
  return out;
}

// " v=1; a=rsa-sha256;" gives {v: 1, a: rsa-sha256}; a piece without '=' is skipped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> Tags(std::string_view value) {
  std::map<std::string, std::string> tags;
  while (!value.empty()) {
    std::size_t end = value.find(';');
    std::string_view tag = value.substr(0, end);
    value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
    std::size_t equals = tag.find('=');
    if (equals == std::string_view::npos) continue;
    tags[WithoutBlanks(tag.substr(0, equals))] = WithoutBlanks(tag.substr(equals + 1));
  }
  return tags;
}

// The field with the b= tag's value (and the blanks about it) taken out.
std::string WithoutSignatureValue(std::string_view field) {
  std::size_t colon = field.find(':');
  for (std::size_t i = colon + 1; i < field.size(); ++i) {
    // A tag's b follows a ';' or a blank; the '=' test below then sets bh= aside, since its 'b' is
    // followed by 'h'.
    if (field[i] != 'b' || !(field[i - 1] == ';' || IsBlank(field[i - 1]))) continue;
    std::size_t at = i + 1;
    while (at < field.size() && IsBlank(field[at])) ++at;
    if (at == field.size() || field[at] != '=') continue;
    std::size_t end = field.find(';', at);
    if (end == std::string_view::npos) end = field.size();
    // Keeps everything through the '=' and resumes at the ';' that closes the value, so "b=abc;
    // x=1" becomes "b=; x=1".
    return std::string(field.substr(0, at + 1)) + std::string(field.substr(end));
  }
  return std::string(field);
}

// EVP_DecodeBlock counts padding as decoded bytes, so the count of '=' is taken off: "QQ==" gives
// three bytes, less two. Text it cannot decode yields an empty string, which then fails to verify.
std::string Unbase64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return {};
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

struct Parsed {
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case name, field without its last CR LF
  std::string body;
};

// Continuation lines (starting with a space or tab) join the field before them with their CR LF
// kept, as relaxed canonicalization expects. The first empty line ends the header; without one the
// body is empty.
Parsed Parse(std::string_view message) {
  Parsed parsed;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find("\r\n", at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    at = std::min(end + 2, message.size());
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !parsed.fields.empty()) {
      parsed.fields.back().second.append("\r\n").append(line);
    } else {
      // A line with no ':' becomes a field named by the whole line.
      std::string_view name = line.substr(0, line.find(':'));
      while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
      parsed.fields.emplace_back(Lower(name), std::string(line));
    }
  }
  parsed.body = std::string(message.substr(at));
  return parsed;
}

}  // namespace

// The first failure returns with why set, in this order: the field's form, its tags, the body
// hash, the signature; ok is set only after all of them pass.
DkimCheck VerifyDkim(std::string_view field, std::string_view message, EVP_PKEY* publicKey) {
  DkimCheck check;
  if (field.size() < 2 || field.substr(field.size() - 2) != "\r\n") {
    check.why = "the field does not end in CR LF";
    return check;
  }
  field.remove_suffix(2);
  if (Lower(field.substr(0, 15)) != "dkim-signature:") {
    check.why = "not a DKIM-Signature field";
    return check;
  }
  check.tags = Tags(field.substr(15));
  // operator[] adds a missing tag with an empty value, so a missing tag fails here and shows up
  // empty in the reported tags.
  if (check.tags["v"] != "1" || check.tags["a"] != "rsa-sha256" || check.tags["c"] != "relaxed/relaxed") {
    check.why = "unexpected v=, a= or c=";
    return check;
  }
  Parsed parsed = Parse(message);
  DkimBodyHash bodyHash(DkimCanonicalization::Relaxed);
  bodyHash.Feed(parsed.body);
  if (Base64(bodyHash.Finish()) != check.tags["bh"]) {
    check.why = "body hash differs";
    return check;
  }

  std::string data;
  // Maps each name to the index below which its next instance is sought, so repeats in h= take
  // fields from the bottom up: with From at indexes 1 and 4 of six fields, "from:from" takes 4,
  // then 1, and a third "from" adds nothing.
  std::map<std::string, std::size_t> below;
  std::string_view names = check.tags["h"];
  while (!names.empty()) {
    std::size_t end = names.find(':');
    std::string name = Lower(names.substr(0, end));
    names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    std::size_t i = below.count(name) ? below[name] : parsed.fields.size();
    while (i > 0 && parsed.fields[i - 1].first != name) --i;
    below[name] = i == 0 ? 0 : i - 1;
    if (i > 0) data += RelaxedHeaderField(parsed.fields[i - 1].second);
  }
  std::string own = RelaxedHeaderField(WithoutSignatureValue(field));
  // The signature's own field is hashed without the CR LF that ends its canonical form.
  data += own.substr(0, own.size() - 2);

  std::string signature = Unbase64(check.tags["b"]);
  MdCtxPtr context(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey) != 1 ||
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    check.why = "the signature does not verify";
    return check;
  }
  check.ok = true;
  return check;
}

// "..x\r\n.\r\n" becomes ".x\r\n"; a last line lacking CR LF gets one, and input without the "."
// line is kept whole.
std::string ReceivedMessage(std::string_view wire) {
  std::string message;
  std::size_t at = 0;
  while (at < wire.size()) {
    std::size_t end = wire.find("\r\n", at);
    if (end == std::string_view::npos) end = wire.size();
    std::string_view line = wire.substr(at, end - at);
    at = end + 2;
    if (line == ".") break;
    if (!line.empty() && line[0] == '.') line.remove_prefix(1);
    message.append(line).append("\r\n");
  }
  return message;
}

EVP_PKEY* TestKey() {
  // Made on the first call and owned here until the program ends; callers must not free it.
  static PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  return key.get();
}

std::string TestKeyPem() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), TestKey(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer is into the BIO's buffer, so the text is copied before bio is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace zelko::mail::test
