// The signer over the transfer form: what it signs (h=, t=, bh=), that the
// signature verifies against what the exchanger stores, that stuffing and the
// end of data are read as an exchanger reads them, and when it signs nothing.
#include "mailserver/dkim/dkim_signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "mailserver/text/smtp_data.h"
#include "tests/unit/mailserver/dkim/dkim_test_verifier.h"

namespace zelko::mail {
namespace {

using test::ReceivedMessage;
using test::TestKey;
using test::VerifyDkim;

constexpr std::time_t kNow = 1700000000;

// Keys for example.test only, as the keyring gives them: by lower-case domain.
DkimKeyLookup Lookup() {
  return [](std::string_view domain) -> std::optional<DkimSigningKey> {
    if (domain != "example.test") return std::nullopt;
    EVP_PKEY_up_ref(TestKey());
    return DkimSigningKey{"example.test", "sel", std::shared_ptr<EVP_PKEY>(TestKey(), EVP_PKEY_free)};
  };
}

std::optional<std::string> Sign(const std::string& wire, std::size_t pieceSize = std::string::npos) {
  DkimSigner signer(Lookup(), kNow);
  if (pieceSize == std::string::npos) pieceSize = wire.size() + 1;
  for (std::size_t at = 0; at < wire.size(); at += pieceSize) signer.Feed(std::string_view(wire).substr(at, pieceSize));
  return signer.Finish();
}

const std::string kWire =
    "Received: from client.test by relay.test; Mon, 13 Nov 2023 10:00:00 +0000\r\n"
    "From: Alice Example <alice@example.test>\r\n"
    "To: bob@remote.test\r\n"
    "Subject: Quarterly\r\n"
    "  figures\r\n"
    "Date: Mon, 13 Nov 2023 10:00:00 +0000\r\n"
    "Message-ID: <1@example.test>\r\n"
    "X-Mailer: test\r\n"
    "\r\n"
    "Hello Bob,  \r\n"
    "\r\n"
    "..the figures follow.\r\n"
    "\r\n"
    "\r\n"
    ".\r\n";

TEST(DkimSignerTest, SignatureVerifiesAgainstWhatTheExchangerStores) {
  std::optional<std::string> field = Sign(kWire);
  ASSERT_TRUE(field);
  const std::string message = ReceivedMessage(kWire);
  test::DkimCheck check = VerifyDkim(*field, message, TestKey());
  EXPECT_TRUE(check.ok) << check.why << "\n" << *field;
  EXPECT_EQ(check.tags["v"], "1");
  EXPECT_EQ(check.tags["a"], "rsa-sha256");
  EXPECT_EQ(check.tags["c"], "relaxed/relaxed");
  EXPECT_EQ(check.tags["d"], "example.test");
  EXPECT_EQ(check.tags["s"], "sel");
  EXPECT_EQ(check.tags["t"], "1700000000");
  // The signed fields that are there, then the oversigned ones once more;
  // not Received or X-Mailer.
  EXPECT_EQ(check.tags["h"],
            "from:subject:date:message-id:to:from:to:cc:subject:reply-to:date:message-id:mime-version:content-type:in-"
            "reply-to:references");
}

TEST(DkimSignerTest, FieldIsFoldedIntoShortLines) {
  std::string manyFields = "From: a@example.test\r\n";
  for (int i = 0; i < 12; ++i) manyFields += "To: x@remote.test\r\nCc: y@remote.test\r\nReferences: <r@x.test>\r\n";
  manyFields += "\r\nbody\r\n.\r\n";
  for (const std::string& wire : {kWire, manyFields}) {
    std::optional<std::string> field = Sign(wire);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->rfind("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test;", 0), 0u) << *field;
    ASSERT_GE(field->size(), 2u);
    EXPECT_EQ(field->substr(field->size() - 2), "\r\n");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < field->size(); ++lines) {
      std::size_t end = field->find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string line = field->substr(at, end - at);
      EXPECT_LE(line.size(), kDkimLineWidth) << line;
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      if (at > 0) {
        EXPECT_EQ(line[0], '\t') << line;
      }
      at = end + 2;
    }
    EXPECT_GE(lines, 6u);  // the 344 characters of b= alone take five
    test::DkimCheck check = VerifyDkim(*field, ReceivedMessage(wire), TestKey());
    EXPECT_TRUE(check.ok) << check.why << "\n" << *field;
  }
}

TEST(DkimSignerTest, SameFieldWhateverThePieces) {
  std::optional<std::string> whole = Sign(kWire);
  ASSERT_TRUE(whole);
  for (std::size_t pieceSize : {1, 2, 5, 64})  // RSA PKCS #1 v1.5 signatures are deterministic
    EXPECT_EQ(Sign(kWire, pieceSize), whole) << pieceSize;
}

// Each wire must be signed as the message an exchanger stores, written out
// here by hand.
TEST(DkimSignerTest, ReadsTheTransferFormAsAnExchanger) {
  struct Case {
    const char* name;
    std::string wire;
    std::string stored;
  };
  const std::string from = "From: a@example.test\r\n";
  const Case cases[] = {
      {"stuffed dots undone", from + "\r\n..dot\r\n...two\r\n.x.\r\n.\r\n", from + "\r\n.dot\r\n..two\r\nx.\r\n"},
      {"nothing after the end of data", from + "\r\nbody\r\n.\r\nMAIL FROM:<x@y.test>\r\nforged\r\n.\r\n",
       from + "\r\nbody\r\n"},
      {"dots in a header fold are no stuffing", from + "Subject: a\r\n\t..b\r\n\r\nbody\r\n.\r\n",
       from + "Subject: a\r\n\t..b\r\n\r\nbody\r\n"},
      {"stuffed header line", from + "..X-Dot: y\r\nTo: ..b@remote.test\r\n\r\nbody\r\n.\r\n",
       from + ".X-Dot: y\r\nTo: ..b@remote.test\r\n\r\nbody\r\n"},
      {"header only", from + "Subject: x\r\n.\r\n", from + "Subject: x\r\n"},
      {"empty body", from + "\r\n.\r\n", from + "\r\n"},
      {"dots inside lines", from + "\r\na.b\r\n. \r\n.\r\n", from + "\r\na.b\r\n \r\n"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> field = Sign(c.wire);
    ASSERT_TRUE(field) << c.name;
    test::DkimCheck check = VerifyDkim(*field, c.stored, TestKey());
    EXPECT_TRUE(check.ok) << c.name << ": " << check.why;
    EXPECT_EQ(Sign(c.wire, 1), field) << c.name;
  }
}

// Delivery feeds the signer what the TransferEncoder makes of the spool file:
// bare line ends become CR LF and the lines they begin are stuffed.
TEST(DkimSignerTest, SignsTheTransferEncodersOutput) {
  const std::string file = "From: a@example.test\nSubject: bare\r\n\n.hidden\nbody \n.\nlast";
  const std::string stored = "From: a@example.test\r\nSubject: bare\r\n\r\n.hidden\r\nbody \r\n.\r\nlast\r\n";
  TransferEncoder encoder;
  DkimSigner signer(Lookup(), kNow);
  std::string wire;
  for (char c : file) {
    std::string out;
    encoder.Feed(std::string(1, c), out);
    signer.Feed(out);
    wire += out;
  }
  std::string out;
  encoder.Finish(out);
  signer.Feed(out);
  wire += out;
  EXPECT_TRUE(signer.Ended());
  std::optional<std::string> field = signer.Finish();
  ASSERT_TRUE(field);
  EXPECT_EQ(ReceivedMessage(wire), stored);
  test::DkimCheck check = VerifyDkim(*field, stored, TestKey());
  EXPECT_TRUE(check.ok) << check.why;
}

TEST(DkimSignerTest, EmptyBodyHashesNothing) {
  for (const std::string wire : {"From: a@example.test\r\n\r\n.\r\n", "From: a@example.test\r\n.\r\n",
                                 "From: a@example.test\r\n\r\n\r\n \r\n.\r\n"}) {
    std::optional<std::string> field = Sign(wire);
    ASSERT_TRUE(field) << wire;
    test::DkimCheck check = VerifyDkim(*field, ReceivedMessage(wire), TestKey());
    EXPECT_TRUE(check.ok) << check.why;
    EXPECT_EQ(check.tags["bh"], "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=") << wire;
  }
}

// What a relay may do to a signed message, and what it may not.
TEST(DkimSignerTest, ChangesAfterSigning) {
  std::optional<std::string> field = Sign(kWire);
  ASSERT_TRUE(field);
  const std::string message = ReceivedMessage(kWire);
  const std::size_t bodyAt = message.find("\r\n\r\n") + 4;
  struct Case {
    const char* name;
    std::string message;
    bool verifies;
  };
  const Case cases[] = {
      {"unchanged", message, true},
      {"an unsigned field added", "X-Spam: no\r\n" + message, true},
      {"a trace field added", "Received: from relay.test\r\n" + message, true},
      {"blanks changed in the body",
       message.substr(0, bodyAt) + "Hello   Bob," + message.substr(message.find("\r\n", bodyAt)), true},
      {"header refolded",
       std::string(message).replace(message.find("Subject: Quarterly\r\n  figures"), 29,
                                    "Subject:   Quarterly figures  "),
       true},
      {"a second From added above (oversigned)", "From: Mallory <mallory@evil.test>\r\n" + message, false},
      {"a second Subject added above", "Subject: urgent\r\n" + message, false},
      {"a Reply-To added above", "Reply-To: mallory@evil.test\r\n" + message, false},
      {"a Cc added above", "Cc: victim@remote.test\r\n" + message, false},
      {"a second Date added above", "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n" + message, false},
      {"a Content-Type added above", "Content-Type: text/html\r\n" + message, false},
      {"a References added above", "References: <x@evil.test>\r\n" + message, false},
      {"a second From added below",
       message.substr(0, bodyAt - 2) + "From: mallory@evil.test\r\n" + message.substr(bodyAt - 2), false},
      {"the subject changed", std::string(message).replace(message.find("Quarterly"), 9, "Quarterlx"), false},
      {"a body word changed", std::string(message).replace(message.find("Bob,"), 3, "Eve"), false},
      {"a body line added", message + "P.S.\r\n", false},
      {"empty lines added at the end", message + "\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    test::DkimCheck check = VerifyDkim(*field, c.message, TestKey());
    EXPECT_EQ(check.ok, c.verifies) << c.name << ": " << check.why;
  }
}

TEST(DkimSignerTest, RepeatedFieldsAreEachSigned) {
  const std::string wire =
      "Received: a\r\nReceived: b\r\nFrom: a@example.test\r\nTo: x@remote.test\r\nReceived: c\r\n"
      "To: y@remote.test\r\nCc: z@remote.test\r\n\r\nbody\r\n.\r\n";
  std::optional<std::string> field = Sign(wire);
  ASSERT_TRUE(field);
  const std::string message = ReceivedMessage(wire);
  test::DkimCheck check = VerifyDkim(*field, message, TestKey());
  EXPECT_TRUE(check.ok) << check.why;
  EXPECT_EQ(
      check.tags["h"],
      "from:to:to:cc:from:to:cc:subject:reply-to:date:message-id:mime-version:content-type:in-reply-to:references");
  std::string withoutOneTo = message;
  withoutOneTo.erase(withoutOneTo.find("To: y@remote.test\r\n"), 19);
  EXPECT_FALSE(VerifyDkim(*field, withoutOneTo, TestKey()).ok);
}

TEST(DkimSignerTest, SignsForTheFromDomainInAnyCase) {
  const std::string wire = "From: \"Alice, Example\" (sales)\r\n <Alice@EXAMPLE.Test>\r\n\r\nx\r\n.\r\n";
  std::optional<std::string> field = Sign(wire);
  ASSERT_TRUE(field);
  test::DkimCheck check = VerifyDkim(*field, ReceivedMessage(wire), TestKey());
  EXPECT_TRUE(check.ok) << check.why;
  EXPECT_EQ(check.tags["d"], "example.test");
}

TEST(DkimSignerTest, SignsNothingWhenItCannot) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::string body = "\r\nbody\r\n.\r\n";
  const std::string big(kDkimMaxHeaderBytes + 10, 'x');
  const Case cases[] = {
      {"no From", "To: b@remote.test\r\nSubject: x\r\n" + body},
      {"From domain without a key", "From: a@other.test\r\n" + body},
      {"From sub-domain of a keyed domain", "From: a@mail.example.test\r\n" + body},
      {"two From fields", "From: a@example.test\r\nFrom: b@example.test\r\n" + body},
      {"From without an address", "From: undisclosed-recipients:;\r\n" + body},
      {"From with an address literal", "From: a@[127.0.0.1]\r\n" + body},
      {"From with an unclosed angle address", "From: Alice <a@example.test\r\n" + body},
      {"a header line that is no field", "From: a@example.test\r\nnot a field\r\n" + body},
      {"a fold before any field", " folded\r\nFrom: a@example.test\r\n" + body},
      {"the data does not end", "From: a@example.test\r\n\r\nbody\r\n"},
      {"an empty message", ".\r\n"},
      {"signed fields over the limit", "From: a@example.test\r\nTo: " + big + "\r\n" + body},
      {"a header line over the limit", "From: a@example.test\r\nX-Big: " + big + "\r\n" + body},
  };
  for (const Case& c : cases) EXPECT_FALSE(Sign(c.wire)) << c.name;
}

TEST(DkimSignerTest, FromDomainOfTheFirstAddress) {
  struct Case {
    std::string value;
    std::optional<std::string> domain;
  };
  const Case cases[] = {
      {"a@example.test", "example.test"},
      {" a@Example.TEST.", "example.test"},
      {"Alice <a@example.test>", "example.test"},
      {"\"Doe, John\" <j@example.test>", "example.test"},
      {"\"Alice <a@evil.test>\" <a@example.test>", "example.test"},
      {"(Alice <a@evil.test>) <a@example.test>", "example.test"},
      {"a@example.test (Alice (the (first)))", "example.test"},
      {"=?utf-8?q?Al=C3=AFce?= <a@example.test>", "example.test"},
      {"Alice\r\n <a@example.test>", "example.test"},
      {"<\"a@b\"@example.test>", "example.test"},
      {"Alice <a@example.test>, Bob <b@other.test>", "example.test"},
      {"a@example.test, b@other.test", "example.test"},
      {"\"Alice\\\" <a@evil.test>\" <a@example.test>", "example.test"},
      {"", std::nullopt},
      {"Alice", std::nullopt},
      {"Alice <>", std::nullopt},
      {"<a@[127.0.0.1]>", std::nullopt},
      {"a@127.0.0.1", std::nullopt},
      {"Alice <a@example.test", std::nullopt},
      {"\"Alice <a@example.test>", std::nullopt},
      {"(Alice <a@example.test>", std::nullopt},
      {"<a@evil.test> <a@example.test>", std::nullopt},
      {"<@relay.test:a@example.test>", std::nullopt},
      {"group: a@example.test;", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DkimFromDomain(c.value), c.domain) << c.value;
}

}  // namespace
}  // namespace zelko::mail
