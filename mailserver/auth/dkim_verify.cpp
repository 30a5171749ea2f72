// DKIM verification; see dkim_verify.h.
#include "mailserver/auth/dkim_verify.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "mailserver/auth/spf.h"
#include "mailserver/dkim/dkim_canon.h"
#include "mailserver/dkim/openssl_handles.h"

namespace zelko::mail {
namespace {

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

std::string WithoutWhitespace(std::string_view text) {
  std::string bare;
  for (char c : text)
    if (!IsWhitespace(c)) bare += c;
  return bare;
}

// Empty pieces are kept: "a::b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Base64 without whitespace; nothing when it is not base64.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Whitespace is removed first because tag values may be folded across lines. After that the
  // length must be a nonzero multiple of four.
  std::string bare = WithoutWhitespace(text);
  if (bare.empty() || bare.size() % 4 != 0) return std::nullopt;
  std::string bytes(bare.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(bare.data()), static_cast<int>(bare.size()));
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && bare[bare.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string stands for a hashing failure.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// bodyHash and value hold the decoded bh= and b= bytes, not their base64 text.
struct Signature {
  bool ed25519 = false;
  DkimCanonicalization header = DkimCanonicalization::Simple;
  DkimCanonicalization body = DkimCanonicalization::Simple;
  std::string domain, selector, bodyHash, value;
  std::vector<std::string> names;  // h=, lower case
};

DkimVerdict Verdict(DkimResult result, const Signature& signature, std::string reason) {
  return DkimVerdict{result, signature.domain, signature.selector, std::move(reason)};
}

std::optional<DkimCanonicalization> CanonicalizationOf(std::string_view name) {
  if (name == "simple") return DkimCanonicalization::Simple;
  if (name == "relaxed") return DkimCanonicalization::Relaxed;
  return std::nullopt;
}

// The signature's tags read and checked; a verdict when it cannot be used.
std::optional<DkimVerdict> ReadSignature(std::string_view value, std::time_t now, Signature& signature) {
  auto tags = ParseTagList(value);
  if (!tags) return Verdict(DkimResult::Neutral, signature, "unreadable signature");
  auto tag = [&](const char* name) -> std::string {
    auto found = tags->find(name);
    return found == tags->end() ? std::string() : found->second;
  };
  // d= and s= are taken before the required tags are checked, so even a refused signature's
  // verdict names its domain and selector when present.
  signature.domain = LowerName(tag("d"));
  signature.selector = tag("s");
  for (const char* required : {"v", "a", "b", "bh", "d", "h", "s"})
    if (tags->find(required) == tags->end()) return Verdict(DkimResult::Neutral, signature, "missing tag");
  if (tag("v") != "1") return Verdict(DkimResult::Neutral, signature, "unknown version");
  const std::string algorithm = tag("a");
  if (algorithm != "rsa-sha256" && algorithm != "ed25519-sha256")
    return Verdict(DkimResult::PermError, signature, "unsupported algorithm");
  signature.ed25519 = algorithm == "ed25519-sha256";
  // A missing c= means simple/simple, and a c= without a slash takes simple for the body:
  // "relaxed" gives relaxed/simple.
  const std::string canonicalization = tags->count("c") ? tag("c") : "simple/simple";
  const std::size_t slash = canonicalization.find('/');
  auto header = CanonicalizationOf(canonicalization.substr(0, slash));
  auto body = CanonicalizationOf(slash == std::string::npos ? "simple" : canonicalization.substr(slash + 1));
  if (!header || !body) return Verdict(DkimResult::PermError, signature, "unknown canonicalization");
  signature.header = *header;
  signature.body = *body;
  const std::string names = tag("h");
  // Names keep h= order, and duplicates stay; SignedHeader gives each repeat the next field of
  // that name from the bottom.
  for (std::string_view name : Split(names, ':')) signature.names.push_back(LowerName(name));
  if (std::find(signature.names.begin(), signature.names.end(), "from") == signature.names.end())
    return Verdict(DkimResult::PermError, signature, "from not signed");
  if (!IsQueryableName(signature.domain) || !IsQueryableName(signature.selector))
    return Verdict(DkimResult::PermError, signature, "bad domain or selector");
  if (tags->count("i")) {
    const std::string identity = tag("i");
    // The i= domain is the text after the last '@', or the whole value without one. With
    // d=example.com, "@mail.example.com" is accepted, but "@badexample.com" and "@example.net" are
    // refused.
    const std::string domain = LowerName(identity.substr(identity.rfind('@') + 1));
    if (domain != signature.domain && !domain.ends_with("." + signature.domain))
      return Verdict(DkimResult::PermError, signature, "i= outside d=");
  }
  // Any q= that mentions dns/txt somewhere is accepted.
  if (tags->count("q") && tag("q").find("dns/txt") == std::string::npos)
    return Verdict(DkimResult::PermError, signature, "unknown query method");
  if (tags->count("x")) {
    const std::string expiry = tag("x");
    // At most 18 digits are parsed, so stoll cannot overflow. A non-numeric or longer x= is
    // ignored rather than refused.
    const bool digits =
        !expiry.empty() && expiry.size() < 19 && expiry.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoll(expiry) < static_cast<long long>(now))
      return Verdict(DkimResult::PermError, signature, "signature expired");
  }
  std::optional<std::string> bodyHash = DecodeBase64(tag("bh"));
  std::optional<std::string> signed_ = DecodeBase64(tag("b"));
  // Unreadable base64 is neutral, like an unreadable tag list, not permerror.
  if (!bodyHash || !signed_) return Verdict(DkimResult::Neutral, signature, "bad base64");
  signature.bodyHash = std::move(*bodyHash);
  signature.value = std::move(*signed_);
  return std::nullopt;
}

// The key of the signature from DNS; a verdict when there is none to use.
std::optional<DkimVerdict> FetchKey(AuthDns& dns, const Signature& signature, PkeyPtr& key) {
  const DnsAnswer<std::string> txt = dns.Txt(signature.selector + "._domainkey." + signature.domain);
  // Only NoAnswer is temporary. An answer with no records falls through to the final "no key"
  // permerror.
  if (txt.status == AnswerStatus::NoAnswer) return Verdict(DkimResult::TempError, signature, "key lookup failed");
  // Records that are not tag lists, lack p= or carry a v= other than DKIM1 are skipped. The first
  // usable record decides the outcome, whether it yields a key or an error.
  for (const std::string& record : txt.records) {
    auto tags = ParseTagList(record);
    if (!tags || !tags->count("p")) continue;
    if (tags->count("v") && (*tags)["v"] != "DKIM1") continue;
    // k= defaults to rsa and must match the signature's algorithm.
    const std::string type = tags->count("k") ? (*tags)["k"] : "rsa";
    if (type != (signature.ed25519 ? "ed25519" : "rsa")) return Verdict(DkimResult::PermError, signature, "key type");
    if (tags->count("h") && (*tags)["h"].find("sha256") == std::string::npos)
      return Verdict(DkimResult::PermError, signature, "hash not allowed");
    // An s= list allows the key only when it contains '*' or "email"; without s= every service is
    // allowed.
    if (tags->count("s") && (*tags)["s"].find('*') == std::string::npos &&
        (*tags)["s"].find("email") == std::string::npos)
      return Verdict(DkimResult::PermError, signature, "key not for email");
    if ((*tags)["p"].empty()) return Verdict(DkimResult::PermError, signature, "key revoked");
    std::optional<std::string> bytes = DecodeBase64((*tags)["p"]);
    if (!bytes) return Verdict(DkimResult::PermError, signature, "bad key");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    if (signature.ed25519) {
      // Ed25519 keys must be exactly 32 raw bytes. Any other length leaves the key empty, and it
      // is refused below as a bad key.
      if (bytes->size() == 32) key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data, 32));
    } else {
      const unsigned char* at = data;
      // A SubjectPublicKeyInfo is tried first, then a bare RSA public key. `at` is reset in
      // between because d2i advances it.
      key.reset(d2i_PUBKEY(nullptr, &at, static_cast<long>(bytes->size())));
      if (!key) {
        at = data;
        key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(bytes->size())));
      }
      // A SubjectPublicKeyInfo can carry a non-RSA key, so the type is checked along with the
      // size.
      if (key && (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_bits(key.get()) < kDkimMinRsaBits))
        return Verdict(DkimResult::PermError, signature, "key too weak");
    }
    if (!key) return Verdict(DkimResult::PermError, signature, "bad key");
    return std::nullopt;
  }
  return Verdict(DkimResult::PermError, signature, "no key");
}

// The signature field with the value of its b= tag taken out.
std::string WithoutSignatureValue(const std::string& field) {
  // Tags are walked from after the first colon. The first tag whose trimmed name is exactly b (not
  // bh) has its value cut out, keeping "b=" and everything from the next ';': "...; b=abc; bh=x"
  // becomes "...; b=; bh=x".
  const std::size_t colon = field.find(':');
  std::size_t at = colon + 1;
  while (at < field.size()) {
    std::size_t end = field.find(';', at);
    if (end == std::string::npos) end = field.size();
    const std::string_view tagText(field.data() + at, end - at);
    const std::size_t equals = tagText.find('=');
    if (equals != std::string_view::npos && Trim(tagText.substr(0, equals)) == "b")
      return field.substr(0, at + equals + 1) + field.substr(end);
    at = end + 1;
  }
  return field;
}

// What the signature signs: the fields h= names, each from the bottom up,
// then the signature field itself without its value and final CR LF.
std::string SignedHeader(const MessageParts& message, const Signature& signature, const HeaderField& field) {
  // With h=from:from, the first name takes the bottom From field and the second the one above it.
  // A name with no field left to take adds nothing.
  std::map<std::string, std::size_t> used;  // fields of each name taken so far, from the bottom
  std::string data;
  for (const std::string& name : signature.names) {
    std::size_t skip = used[name]++;
    for (auto it = message.fields.rbegin(); it != message.fields.rend(); ++it) {
      if (it->name != name) continue;
      if (skip-- > 0) continue;
      data += CanonicalHeaderField(signature.header, it->text);
      break;
    }
  }
  std::string own = CanonicalHeaderField(signature.header, WithoutSignatureValue(field.text));
  // The signature field is the last signed item, and its final CR LF is not part of the signed
  // data.
  if (own.ends_with("\r\n")) own.resize(own.size() - 2);
  return data + own;
}

bool SignatureMatches(EVP_PKEY* key, const Signature& signature, const std::string& data) {
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return false;
  const auto* value = reinterpret_cast<const unsigned char*>(signature.value.data());
  if (signature.ed25519) {
    // For ed25519 the SHA-256 digest of the data is what gets verified, so the context is set up
    // with no digest of its own. The RSA path below hashes the data itself with SHA-256.
    const std::string digest = Sha256(data);
    if (digest.empty() || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    return EVP_DigestVerify(context.get(), value, signature.value.size(),
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  }
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(context.get(), value, signature.value.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string BodyHash(const MessageParts& message, DkimCanonicalization canonicalization) {
  // The whole body is fed; l= plays no part.
  DkimBodyHash hash(canonicalization);
  hash.Feed(message.body);
  return hash.Finish();
}

}  // namespace

const char* ToString(DkimResult result) {
  switch (result) {
    case DkimResult::None:
      return "none";
    case DkimResult::Pass:
      return "pass";
    case DkimResult::Fail:
      return "fail";
    case DkimResult::Neutral:
      return "neutral";
    case DkimResult::TempError:
      return "temperror";
    case DkimResult::PermError:
      break;
  }
  // PermError and any value outside the enumerators both give "permerror".
  return "permerror";
}

std::optional<std::map<std::string, std::string>> ParseTagList(std::string_view text) {
  std::map<std::string, std::string> tags;
  std::vector<std::string_view> pairs = Split(text, ';');
  // Only a final empty piece is dropped. An empty piece in the middle, as in "a=1;;b=2", has no
  // '=' and makes the whole list unreadable.
  if (!pairs.empty() && Trim(pairs.back()).empty()) pairs.pop_back();  // a final ";" is allowed
  for (std::string_view tagText : pairs) {
    const std::size_t equals = tagText.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string name(Trim(tagText.substr(0, equals)));
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    // Values lose all whitespace, so "p=MIIB CgK" gives "MIIBCgK". A repeated name makes the list
    // unreadable.
    if (!tags.emplace(name, WithoutWhitespace(tagText.substr(equals + 1))).second) return std::nullopt;
  }
  return tags;
}

std::vector<DkimVerdict> VerifyDkim(const MessageParts& message, AuthDns& dns, std::time_t now) {
  std::vector<DkimVerdict> verdicts;
  // Body hashes are kept per canonicalization, so the body is hashed at most twice however many
  // signatures there are.
  std::map<DkimCanonicalization, std::string> bodyHashes;
  for (const HeaderField& field : message.fields) {
    if (field.name != "dkim-signature") continue;
    // The limit is checked before the next signature is read, so DKIM-Signature fields past
    // kDkimMaxSignatures get no verdict at all.
    if (verdicts.size() == kDkimMaxSignatures) break;
    Signature signature;
    const std::string_view value = std::string_view(field.text).substr(field.text.find(':') + 1);
    if (std::optional<DkimVerdict> refused = ReadSignature(value, now, signature)) {
      verdicts.push_back(std::move(*refused));
      continue;
    }
    auto known = bodyHashes.find(signature.body);
    if (known == bodyHashes.end()) known = bodyHashes.emplace(signature.body, BodyHash(message, signature.body)).first;
    // An empty computed hash counts as a mismatch whatever bh= says.
    if (known->second.empty() || known->second != signature.bodyHash) {
      verdicts.push_back(Verdict(DkimResult::Fail, signature, "body hash mismatch"));
      continue;
    }
    PkeyPtr key;
    // The key is fetched only after the body hash matches, so a changed body costs no DNS
    // question.
    if (std::optional<DkimVerdict> refused = FetchKey(dns, signature, key)) {
      verdicts.push_back(std::move(*refused));
      continue;
    }
    const bool matches = SignatureMatches(key.get(), signature, SignedHeader(message, signature, field));
    verdicts.push_back(
        Verdict(matches ? DkimResult::Pass : DkimResult::Fail, signature, matches ? "" : "signature mismatch"));
  }
  return verdicts;
}

DkimVerdict ReportedDkim(const std::vector<DkimVerdict>& verdicts, std::string_view fromDomain) {
  const std::string from = LowerName(fromDomain);
  // With verdicts [fail d=a, pass d=b, pass d=c], a From of c reports the c pass and a From of x
  // reports the b pass. With no pass, the first verdict, fail d=a, is reported.
  for (const DkimVerdict& verdict : verdicts)
    if (verdict.result == DkimResult::Pass && verdict.domain == from) return verdict;
  for (const DkimVerdict& verdict : verdicts)
    if (verdict.result == DkimResult::Pass) return verdict;
  if (!verdicts.empty()) return verdicts.front();
  return {};
}

}  // namespace zelko::mail
