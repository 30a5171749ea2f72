// Signatures as delivery makes them (a key made in a working folder, the
// spool file signed through the TransferEncoder) checked by python3-dkim,
// which shares no code with the signer: verify_dkim.py stores the wire as an
// SMTP server does and verifies it with the key's record given directly.
#include <gtest/gtest.h>

#include <string>

#include "mailserver/dkim/dkim_keys.h"
#include "mailserver/text/smtp_data.h"
#include "platform/clock.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;

// One fixed moment is given both to the clock the key is made with and to SignatureForFile, so
// every run signs at the same time.
constexpr std::time_t kNow = 1700000000;

// Turns a spool file into the bytes sent on the wire. Feed appends the encoded text to `wire`, and
// Finish appends what the encoder emits at the end of input; both write into the same string.
std::string TransferForm(const std::string& file) {
  TransferEncoder encoder;
  std::string wire;
  encoder.Feed(file, wire);
  encoder.Finish(wire);
  return wire;
}

// Concatenates `text` `times` times: Repeat("ab", 3) is "ababab", and zero or a negative count
// gives an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class DkimPythonTest : public zelko::test::TempDirTest {};

TEST_F(DkimPythonTest, IndependentVerifierAcceptsTheSignatures) {
  const std::string work = (temp() / "work").string();
  fs::create_directory(work);
  ManualClock clock(kNow);
  // When making the key fails, made.key is empty and made.error holds the reason, which the
  // assertion prints.
  DkimKeyMade made = MakeDkimKey(work, "example.test", "", clock);
  ASSERT_TRUE(made.key) << made.error;
  // The keyring is loaded from the folder after the key is made, so signing uses the key as stored
  // on disk.
  const DkimKeyring keyring = DkimKeyring::Load(work);

  const std::string from = "From: Alice Example <alice@example.test>\r\n";
  struct Case {
    const char* name;
    std::string file;  // the spool file
  };
  // The cases cover folded headers, very long lines, trailing blanks, leading dots with CRLF and
  // with bare LF, empty and missing bodies, repeated and trace fields, MIME with 8-bit text,
  // enough signed fields to fold h=, and a large body. One key signs them all.
  const Case cases[] = {
      {"plain", from + "To: bob@remote.test\r\nSubject: Hello\r\n\r\nHello Bob.\r\n"},
      {"folded headers",
       "From: \"Example, Alice\"\r\n\t<alice@Example.TEST>\r\nTo: bob@remote.test,\r\n  carol@remote.test,\r\n"
       "\tdave@remote.test\r\nSubject: a subject\r\n   folded over\r\n\tthree lines\r\nDate: Tue, 14 Nov 2023\r\n"
       " 10:00:00 +0000\r\n\r\nbody\r\n"},
      {"long lines", from + "To: " + Repeat("someone@remote.test, ", 100) +
                         "last@remote.test\r\nSubject: " + std::string(900, 's') + "\r\n\r\n" + std::string(5000, 'x') +
                         "\r\n" + Repeat("word ", 3000) + "\r\n"},
      {"trailing whitespace",
       from + "Subject: spaces after   \t\r\nTo:   bob@remote.test  \r\n\r\nline with blanks  \t\r\n \t \r\n"
              "inner\t\trun  of   blanks\r\n\r\n  \r\n\t\r\n"},
      {"dot-stuffed lines", from + "Subject: dots\r\n\r\n..one dot\r\n...two dots\r\n..\r\n.. \r\nend.\r\n"},
      {"dots after bare line ends", from + "Subject: dots\n\n.one\n.\n..\nlast"},
      {"empty body", from + "Subject: nothing\r\n\r\n"},
      {"no body at all", from + "Subject: header only\r\n"},
      {"only empty lines", from + "Subject: empty lines\r\n\r\n\r\n\r\n   \r\n"},
      {"bare line ends", "From: alice@example.test\nTo: bob@remote.test\nSubject: lf\n\nline one\n\nline three \n"},
      {"repeated and trace fields",
       "Received: from a.test\r\nReceived: from b.test\r\n" + from +
           "To: x@remote.test\r\nCc: y@remote.test\r\nTo: z@remote.test\r\nReply-To: r@example.test\r\n"
           "Message-ID: <m1@example.test>\r\nX-Unsigned: yes\r\n\r\nbody\r\n"},
      {"mime", from + "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n"
                      "Content-Transfer-Encoding: 8bit\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n\r\n--b1\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\ncaf\xc3\xa9 \xe2\x82\xac\r\n--b1--\r\n"},
      {"many signed fields (h= folded)",
       from + "Sender: s@example.test\r\nReply-To: r@example.test\r\nSubject: many\r\nDate: Tue, 14 Nov 2023\r\n" +
           Repeat("To: someone@remote.test\r\nCc: other@remote.test\r\n", 6) +
           "In-Reply-To: <0@example.test>\r\nReferences: <0@example.test>\r\nList-Id: <list.example.test>\r\n"
           "List-Unsubscribe: <mailto:u@example.test>\r\nResent-From: x@example.test\r\n\r\nbody\r\n"},
      {"large body", from + "Subject: large\r\n\r\n" + Repeat("a line of the large body  with  blanks \r\n", 60000)},
  };
  for (const Case& c : cases) {
    const fs::path spool = temp() / "message.eml";
    zelko::test::WriteFile(spool, c.file);
    // SignatureForFile reads the spool file by its path. An empty result counts as a failure of
    // that case and names it.
    std::optional<std::string> field = keyring.SignatureForFile(spool.string(), kNow);
    ASSERT_TRUE(field) << c.name;
    const fs::path wire = temp() / "wire";
    // The signature field is put in front of the encoded message. The verifier thus checks the
    // signature against the wire form, not against the spool file.
    zelko::test::WriteFile(wire, *field + TransferForm(c.file));
    zelko::test::ProgramResult result = zelko::test::RunProgram(
        {"/usr/bin/python3", ZELKO_SOURCE_DIR "/tests/integration/mailserver/dkim/verify_dkim.py", wire.string(),
         DkimRecordName(*made.key), DkimRecordValue(*made.key)});
    // On failure the case name, the signature field and the verifier's standard output and error
    // are printed together.
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << *field << result.out << result.err;
  }
}

}  // namespace
}  // namespace zelko::mail
