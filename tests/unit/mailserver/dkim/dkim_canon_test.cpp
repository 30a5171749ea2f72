// DKIM canonical forms: RFC 6376 3.4.5's examples, the edges of the body's
// end, and the body hash whatever the pieces it is fed in.
#include "mailserver/dkim/dkim_canon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "mailserver/dkim/openssl_handles.h"

namespace zelko::mail {
namespace {

TEST(DkimCanonTest, HeaderFields) {
  struct Case {
    const char* name;
    std::string field;
    std::string relaxed;
  };
  const Case cases[] = {
      {"rfc 6376 3.4.5 first field", "A: X\r\n", "a:X\r\n"},
      {"rfc 6376 3.4.5 folded field, blank before the colon", "B : Y\t\r\n\tZ  \r\n", "b:Y Z\r\n"},
      {"without its CR LF", "Subject: hello", "subject:hello\r\n"},
      {"blank runs inside the value", "Subject:  a \t b\t\tc  ", "subject:a b c\r\n"},
      {"fold of several lines", "To: a@x.test,\r\n  b@x.test,\r\n\tc@x.test\r\n",
       "to:a@x.test, b@x.test, c@x.test\r\n"},
      {"empty value", "X-Empty:\r\n", "x-empty:\r\n"},
      {"blank value", "X-Empty: \t \r\n", "x-empty:\r\n"},
      {"a colon in the value stays with its blanks", "Subject: Re : x\r\n", "subject:Re : x\r\n"},
      {"no blank after the colon", "Date:Mon, 1 Jan 2024\r\n", "date:Mon, 1 Jan 2024\r\n"},
      {"name case", "MIME-Version: 1.0\r\n", "mime-version:1.0\r\n"},
      {"value case kept", "From: Alice <A@Example.TEST>\r\n", "from:Alice <A@Example.TEST>\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelaxedHeaderField(c.field), c.relaxed) << c.name;
    std::string simple =
        c.field.size() >= 2 && c.field.substr(c.field.size() - 2) == "\r\n" ? c.field : c.field + "\r\n";
    EXPECT_EQ(SimpleHeaderField(c.field), simple) << c.name;
    EXPECT_EQ(CanonicalHeaderField(DkimCanonicalization::Relaxed, c.field), c.relaxed) << c.name;
  }
}

std::string CanonicalBody(DkimCanonicalization canonicalization, const std::string& body, std::size_t pieceSize) {
  DkimBodyCanonicalizer canonicalizer(canonicalization);
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += pieceSize) canonicalizer.Feed(body.substr(at, pieceSize), out);
  canonicalizer.Finish(out);
  return out;
}

TEST(DkimCanonTest, BodiesInAnyPieces) {
  struct Case {
    const char* name;
    std::string body;
    std::string relaxed;
    std::string simple;
  };
  const Case cases[] = {
      {"rfc 6376 3.4.5", " C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n", " C \r\nD \t E\r\n"},
      {"empty body", "", "", "\r\n"},
      {"one empty line", "\r\n", "", "\r\n"},
      {"only empty lines", "\r\n\r\n\r\n", "", "\r\n"},
      {"only blank lines", " \t \r\n  \r\n", "", " \t \r\n  \r\n"},
      {"last line without its CR LF", "a\r\nb", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"last line of blanks without its CR LF", "a\r\n  ", "a\r\n", "a\r\n  \r\n"},
      {"empty lines inside and before are kept", "\r\n\r\na\r\n\r\n\r\nb\r\n", "\r\n\r\na\r\n\r\n\r\nb\r\n",
       "\r\n\r\na\r\n\r\n\r\nb\r\n"},
      {"blank lines inside become empty lines", "a\r\n \t\r\nb\r\n", "a\r\n\r\nb\r\n", "a\r\n \t\r\nb\r\n"},
      {"trailing blanks and blank lines at the end", "a  \r\n \r\n\t\r\n", "a\r\n", "a  \r\n \r\n\t\r\n"},
      {"leading blanks become one space", "\t\t x\r\n", " x\r\n", "\t\t x\r\n"},
      {"a lone CR is a byte of its line", "a\rb \r\n", "a\rb\r\n", "a\rb \r\n"},
      {"a CR at the very end", "a\r", "a\r\r\n", "a\r\r\n"},
      {"a lone LF is a byte of its line", "a\nb\r\n\r\n", "a\nb\r\n", "a\nb\r\n"},
      {"CR CR LF", "a\r\r\n", "a\r\r\n", "a\r\r\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      EXPECT_EQ(CanonicalBody(DkimCanonicalization::Relaxed, c.body, pieceSize), c.relaxed)
          << c.name << " in pieces of " << pieceSize;
      EXPECT_EQ(CanonicalBody(DkimCanonicalization::Simple, c.body, pieceSize), c.simple)
          << c.name << " in pieces of " << pieceSize;
    }
  }
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string BodyHash(DkimCanonicalization canonicalization, const std::string& body, std::size_t pieceSize) {
  DkimBodyHash hash(canonicalization);
  for (std::size_t at = 0; at < body.size(); at += pieceSize) hash.Feed(std::string_view(body).substr(at, pieceSize));
  return Base64(hash.Finish());
}

// The empty bodies' hashes that every verifier computes (RFC 6376 3.4.3 and
// 3.4.4: "relaxed" hashes nothing, "simple" one CR LF).
TEST(DkimCanonTest, EmptyBodyHashes) {
  EXPECT_EQ(BodyHash(DkimCanonicalization::Relaxed, "", 1), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(BodyHash(DkimCanonicalization::Relaxed, "\r\n \r\n", 1), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(BodyHash(DkimCanonicalization::Simple, "", 1), "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=");
}

// A large body, with more held-back empty lines than a block holds, hashes
// as its canonical form does, whatever the pieces.
TEST(DkimCanonTest, LargeBodyHashesAsItsCanonicalForm) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " \t with  blanks \r\n";
  for (int i = 0; i < 5000; ++i) body += "\r\n";
  body += "after many empty lines\r\n\r\n\r\n";
  for (auto canonicalization : {DkimCanonicalization::Relaxed, DkimCanonicalization::Simple}) {
    const std::string expected = Base64(Sha256(CanonicalBody(canonicalization, body, body.size())));
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}, body.size()})
      EXPECT_EQ(BodyHash(canonicalization, body, pieceSize), expected) << pieceSize;
  }
}

}  // namespace
}  // namespace zelko::mail
