// HandleCommand as a pure function over the connection record: every reply
// text, every state change. DATA goes to a stand-in data phase.
#include "mailserver/smtp/smtp_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <vector>

#include "common/instance_registry.h"
#include "mailserver/context/mail_context.h"
#include "mailserver/smtp/command_reader.h"
#include "mailserver/tls/tls_files.h"
#include "platform/profile_store.h"
#include "tests/support/temp_dir.h"
#include "userdb/user_file.h"

namespace zelko::mail {
namespace {

// Returns whatever outcome the test sets in result and counts its calls, so a test can prove which
// DATA commands reached the data phase.
class FakeDataPhase final : public DataPhase {
 public:
  DataOutcome result = DataOutcome::Received;
  int calls = 0;
  DataOutcome Receive(SmtpConnection& connection) override {
    ++calls;
    // As the real reception does: the file is named and counted even when
    // it then fails, until RSET clears them.
    connection.receivedFile = "/spool/tmp/1234ul7s80.16i41";
    connection.messageSize = 42;
    if (result == DataOutcome::Received) connection.messageId = "1234ul7s80.16i41@host.test";
    return result;
  }
};

// One row: the before commands run first on a fresh connection, then data is set and command is
// sent. The reply and the resulting state are compared, and check inspects the connection if
// given.
struct Case {
  const char* name;
  std::vector<std::string> before;  // commands run first, their replies unchecked
  std::string command;
  std::string reply;
  SessionState state;
  std::function<void(const SmtpConnection&)> check = nullptr;
  // Applies only to the case's own command. It is set after the before commands, so the DATA
  // inside kReceived always succeeds.
  DataOutcome data = DataOutcome::Received;
};

// Prefixes that leave the session in Ready, SenderKnown, RecipientsKnown and MessageReceived in
// turn; the cases name the state each one ends in.
const std::vector<std::string> kHello = {"HELO client.test\r\n"};
const std::vector<std::string> kSender = {"HELO client.test\r\n", "MAIL FROM:<a@b.test>\r\n"};
const std::vector<std::string> kRecipient = {"HELO client.test\r\n", "MAIL FROM:<a@b.test>\r\n",
                                             "RCPT TO:<r@d.test>\r\n"};
const std::vector<std::string> kReceived = {"HELO client.test\r\n", "MAIL FROM:<a@b.test>\r\n",
                                            "RCPT TO:<r@d.test>\r\n", "DATA\r\n"};

// 300 characters, beyond every 200-character limit. For example, kLong.substr(0, 193) + "@b.test"
// is exactly 200 characters and is accepted, while the whole of kLong is refused.
const std::string kLong(300, 'n');

// Reduces recipients to their address texts, so whole lists can be compared in order.
std::vector<std::string> Texts(const std::vector<Recipient>& recipients) {
  std::vector<std::string> texts;
  for (const Recipient& recipient : recipients) texts.push_back(recipient.text);
  return texts;
}

// Exchangers as a table of the test's, never asked of a DNS server.
// No domain publishes an exchanger; nomail.test publishes a null MX.
Exchangers NoExchanger(std::string_view domain) {
  // Every domain but nomail.test answers with no exchanger; nomail.test answers with a null MX,
  // which RCPT refuses with kDomainTakesNoMail even from the loopback client.
  return domain == "nomail.test" ? Exchangers::NullMx() : Exchangers::None();
}

std::vector<Case> Cases() {
  using S = SessionState;
  return {
      // Unknown and empty commands.
      {"empty text", {}, "", reply::kUnrecognized, S::Greeted},
      {"begins with crlf", {}, "\r\nHELO x\r\n", reply::kUnrecognized, S::Greeted},
      {"bare lf", kHello, "\n", reply::kUnrecognized, S::Ready},
      {"short text", {}, "HI\r\n", reply::kUnrecognized, S::Greeted},
      {"zero byte first", {}, std::string("\0HELO a\r\n", 10), reply::kUnrecognized, S::Greeted},
      {"zero byte ends the text", {}, std::string("HELO a\0b\r\n", 11), "250 a Hello [10.1.2.3]\r\n", S::Ready},
      {"vrfy", kHello, "VRFY a\r\n", reply::kUnrecognized, S::Ready},
      {"expn", kHello, "EXPN a\r\n", reply::kUnrecognized, S::Ready},
      {"help", kHello, "HELP\r\n", reply::kUnrecognized, S::Ready},
      // HELO and EHLO.
      {"helo lower case, blanks before the name",
       {},
       "helo    client.test\r\n",
       "250 client.test Hello [10.1.2.3]\r\n",
       S::Ready,
       [](const SmtpConnection& c) { EXPECT_EQ(c.heloName, "client.test"); }},
      {"helo without blank", {}, "HELO\r\n", reply::kBadArguments, S::Greeted},
      {"helo fifth character not blank", {}, "HELOx a\r\n", reply::kBadArguments, S::Greeted},
      {"helo without name", {}, "HELO   \r\n", reply::kBadArguments, S::Greeted},
      {"helo name cut to 200",
       {},
       "HELO " + kLong + "\r\n",
       "250 " + kLong.substr(0, 200) + " Hello [10.1.2.3]\r\n",
       S::Ready,
       [](const SmtpConnection& c) { EXPECT_EQ(c.heloName.size(), 200u); }},
      {"ehlo", {}, "EHLO client.test\r\n", reply::kEhlo, S::Ready},
      {"ehlo without name", {}, "EHLO\r\n", reply::kBadArguments, S::Greeted},
      {"helo again keeps the transaction", kSender, "EHLO other.test\r\n", reply::kEhlo, S::SenderKnown,
       [](const SmtpConnection& c) { EXPECT_EQ(c.heloName, "other.test"); }},
      // MAIL.
      {"mail before hello", {}, "MAIL FROM:<a@b.test>\r\n", reply::kSendHelloFirst, S::Greeted},
      {"mail without blank", kHello, "MAIL\r\n", reply::kBadArguments, S::Ready},
      {"mail with empty parameters", kHello, "MAIL \r\n", reply::kBadArguments, S::Ready},
      {"mail not from", kHello, "MAIL TO:<a@b.test>\r\n", reply::kBadArguments, S::Ready},
      {"mail from empty brackets", kHello, "MAIL FROM:<>\r\n", reply::kBadArguments, S::Ready},
      {"mail from without at sign", kHello, "MAIL FROM:<ab.test>\r\n", reply::kInvalidAddress, S::Ready},
      {"mail from domain with hyphen", kHello, "MAIL FROM:<a@-b.test>\r\n", reply::kInvalidAddress, S::Ready},
      {"mail from at sign last", kHello, "MAIL FROM:<a@>\r\n", reply::kInvalidAddress, S::Ready},
      {"mail from empty literal", kHello, "MAIL FROM:<a@[]>\r\n", reply::kInvalidAddress, S::Ready},
      {"mail from literal starting with dot", kHello, "MAIL FROM:<a@[.1]>\r\n", reply::kInvalidAddress, S::Ready},
      {"mail from address literal", kHello, "MAIL FROM:<a@[127.0.0.1]>\r\n", "250 a@[127.0.0.1]....Sender OK\r\n",
       S::SenderKnown, [](const SmtpConnection& c) { EXPECT_EQ(c.sender, "a@[127.0.0.1]"); }},
      {"mail from without brackets", kHello, "MAIL FROM:a@b.test\r\n", "250 a@b.test....Sender OK\r\n", S::SenderKnown,
       [](const SmtpConnection& c) { EXPECT_EQ(c.sender, "a@b.test"); }},
      {"mail from lower case", kHello, "mail from: <a@b.test>\r\n", "250 a@b.test....Sender OK\r\n", S::SenderKnown},
      {"mail address of more than 200 characters", kHello, "MAIL FROM:<" + kLong + "@b.test>\r\n",
       reply::kInvalidAddress, S::Ready},
      {"mail address of 200 characters", kHello, "MAIL FROM:<" + kLong.substr(0, 193) + "@b.test>\r\n",
       "250 " + kLong.substr(0, 193) + "@b.test....Sender OK\r\n", S::SenderKnown},
      {"mail size at the maximum", kHello, "MAIL FROM:<a@b.test> SIZE=3145728\r\n", "250 a@b.test....Sender OK\r\n",
       S::SenderKnown},
      {"mail size above the maximum", kHello, "MAIL FROM:<a@b.test> SIZE=3145729\r\n", reply::kExceededStorage,
       S::Ready},
      {"mail size lower case, huge", kHello, "MAIL FROM:<a@b.test> size=99999999999999999999999\r\n",
       reply::kExceededStorage, S::Ready},
      {"mail size without digits reads 0", kHello, "MAIL FROM:<a@b.test> SIZE=x1\r\n", "250 a@b.test....Sender OK\r\n",
       S::SenderKnown},
      {"mail other parameters ignored", kHello, "MAIL FROM:<a@b.test> BODY=8BITMIME\r\n",
       "250 a@b.test....Sender OK\r\n", S::SenderKnown},
      {"mail after a refused size",
       {"HELO c\r\n", "MAIL FROM:<a@b.test> SIZE=3145729\r\n"},
       "MAIL FROM:<a@b.test>\r\n",
       "250 a@b.test....Sender OK\r\n",
       S::SenderKnown},
      {"mail twice", kSender, "MAIL FROM:<x@y.test>\r\n", reply::kSenderAlreadySpecified, S::SenderKnown},
      {"mail twice, bad address checked first", kSender, "MAIL FROM:<xy.test>\r\n", reply::kInvalidAddress,
       S::SenderKnown},
      {"mail after received message", kReceived, "MAIL FROM:<x@y.test>\r\n", reply::kSenderAlreadySpecified,
       S::MessageReceived},
      // RCPT.
      {"rcpt before hello", {}, "RCPT TO:<r@d.test>\r\n", reply::kSendHelloFirst, S::Greeted},
      {"rcpt before mail", kHello, "RCPT TO:<r@d.test>\r\n", reply::kNeedMailFromFirst, S::Ready},
      {"rcpt without blank", kSender, "RCPT\r\n", reply::kBadArguments, S::SenderKnown},
      {"rcpt not to", kSender, "RCPT FROM:<r@d.test>\r\n", reply::kBadArguments, S::SenderKnown},
      {"rcpt empty brackets", kSender, "RCPT TO:<>\r\n", reply::kBadArguments, S::SenderKnown},
      {"rcpt without at sign", kSender, "RCPT TO:<rd.test>\r\n", reply::kInvalidAddress, S::SenderKnown},
      {"rcpt accepted", kSender, "rcpt to:<r@d.test>\r\n", "250 r@d.test\r\n", S::RecipientsKnown,
       [](const SmtpConnection& c) { EXPECT_EQ(Texts(c.recipients), std::vector<std::string>{"r@d.test"}); }},
      // Never cut into another address: "...@example.com" would become "...@example.co".
      {"rcpt address of more than 200 characters", kSender, "RCPT TO:<" + kLong.substr(0, 189) + "@example.com>\r\n",
       reply::kInvalidAddress, S::SenderKnown},
      {"rcpt label of more than 63 characters", kSender, "RCPT TO:<r@" + kLong.substr(0, 64) + ".test>\r\n",
       reply::kInvalidAddress, S::SenderKnown},
      {"rcpt appends in order, duplicates kept", kRecipient, "RCPT TO:<r@d.test>\r\n", "250 r@d.test\r\n",
       S::RecipientsKnown,
       [](const SmtpConnection& c) {
         EXPECT_EQ(Texts(c.recipients), (std::vector<std::string>{"r@d.test", "r@d.test"}));
       }},
      {"rcpt local part that could leave the mail folder", kSender, "RCPT TO:<../x@d.test>\r\n", reply::kInvalidAddress,
       S::SenderKnown},
      {"rcpt local part with a slash", kSender, "RCPT TO:<a/b@d.test>\r\n", reply::kInvalidAddress, S::SenderKnown},
      {"rcpt local part with a backslash", kSender, "RCPT TO:<a\\b@d.test>\r\n", reply::kInvalidAddress,
       S::SenderKnown},
      {"rcpt local part dot", kSender, "RCPT TO:<.@d.test>\r\n", reply::kInvalidAddress, S::SenderKnown},
      {"rcpt after received message", kReceived, "RCPT TO:<z@d.test>\r\n", "250 z@d.test\r\n", S::MessageReceived,
       [](const SmtpConnection& c) { EXPECT_EQ(c.recipients.size(), 2u); }},
      // DATA.
      {"data before hello", {}, "DATA\r\n", reply::kNeedHelloFirst, S::Greeted},
      {"data before mail", kHello, "DATA\r\n", reply::kNeedMailFromFirstData, S::Ready},
      {"data before rcpt", kSender, "DATA\r\n", reply::kNeedRcptToFirst, S::SenderKnown},
      {"data complete", kRecipient, "data\r\n", "250 Message received: 1234ul7s80.16i41@host.test\r\n",
       S::MessageReceived,
       [](const SmtpConnection& c) {
         EXPECT_EQ(c.receivedFile, "/spool/tmp/1234ul7s80.16i41");
         EXPECT_EQ(c.messageSize, 42);
       }},
      {"data failed", kRecipient, "DATA\r\n", reply::kLocalError, S::RecipientsKnown, nullptr, DataOutcome::Failed},
      {"data with a bare line end refused, the transaction ends", kRecipient, "DATA\r\n", reply::kBareLineEnd, S::Ready,
       [](const SmtpConnection& c) {
         EXPECT_TRUE(c.sender.empty());
         EXPECT_TRUE(c.receivedFile.empty());
         EXPECT_TRUE(c.recipients.empty());
       },
       DataOutcome::BareLineEnd},
      {"data too large refused, the transaction ends", kRecipient, "DATA\r\n", reply::kExceededStorage, S::Ready,
       [](const SmtpConnection& c) { EXPECT_TRUE(c.recipients.empty()); }, DataOutcome::TooLarge},
      {"data with too many hops refused, the transaction ends", kRecipient, "DATA\r\n", reply::kTooManyHops, S::Ready,
       [](const SmtpConnection& c) { EXPECT_TRUE(c.recipients.empty()); }, DataOutcome::TooManyHops},
      {"data twice", kReceived, "DATA\r\n", reply::kAlreadyReceived, S::MessageReceived},
      // RSET, NOOP, QUIT.
      {"rset keeps the hello", kReceived, "RSETanything\r\n", reply::kResetting, S::Ready,
       [](const SmtpConnection& c) {
         EXPECT_EQ(c.heloName, "client.test");
         EXPECT_TRUE(c.sender.empty());
         EXPECT_TRUE(c.messageId.empty());
         EXPECT_TRUE(c.receivedFile.empty());
         EXPECT_EQ(c.messageSize, 0);
         EXPECT_TRUE(c.recipients.empty());
       }},
      {"mail after rset",
       {"HELO c\r\n", "MAIL FROM:<a@b.test>\r\n", "RSET\r\n"},
       "MAIL FROM:<x@y.test>\r\n",
       "250 x@y.test....Sender OK\r\n",
       S::SenderKnown},
      {"noop", kReceived, "NOOP\r\n", reply::kOk, S::MessageReceived},
      {"quit", kSender, "QUIT\r\n", reply::kGoodbye, S::Ending},
      {"only the first of two commands counts", kHello, "NOOP\r\nQUIT\r\n", reply::kOk, S::Ready},
  };
}

// A context whose relay policy trusts the test's client network.
std::shared_ptr<const MailContext> TrustingContext() {
  auto context = std::make_shared<MailContext>(*BuildMailContext("/spool", HostIdentity{"host.test", {}}));
  context->relay = RelayPolicy::Parse("10.0.0.0/8\n", {});
  context->lookupMx = NoExchanger;
  return context;
}

TEST(HandleCommandTest, RepliesAndStates) {
  const auto context = TrustingContext();
  // The SIZE cases and the STARTTLS EHLO reply rely on this default of 3145728 bytes.
  ASSERT_EQ(context->limits.maxMessageSize, 3145728);
  for (const Case& c : Cases()) {
    // A fresh connection per case, so the replies and the state of one row never depend on
    // another.
    SmtpConnection connection;
    connection.context = context;
    connection.peerAddressText = "10.1.2.3";
    FakeDataPhase data;
    for (const std::string& command : c.before) HandleCommand(command, connection, data);
    // Set only now, so the before commands, including any DATA in them, see the default Received
    // outcome.
    data.result = c.data;
    EXPECT_EQ(HandleCommand(c.command, connection, data), c.reply) << c.name;
    // Compared as text, so a mismatch prints the state names instead of enum numbers.
    EXPECT_STREQ(ToString(StateOf(connection)), ToString(c.state)) << c.name;
    if (c.check) c.check(connection);
  }
}

// The first three DATA commands come before hello, before MAIL and before RCPT and must not reach
// the phase. After RCPT, the first DATA calls it, and the second finds MessageReceived and is
// refused, so the count stays at 1.
TEST(HandleCommandTest, DataPhaseRunsOnlyWhenEveryConditionHolds) {
  SmtpConnection connection;
  connection.context = TrustingContext();
  connection.peerAddressText = "10.1.2.3";
  FakeDataPhase data;
  for (const char* command :
       {"DATA\r\n", "HELO c\r\n", "DATA\r\n", "MAIL FROM:<a@b.test>\r\n", "DATA\r\n", "RCPT TO:<r@d.test>\r\n"})
    HandleCommand(command, connection, data);
  EXPECT_EQ(data.calls, 0);
  HandleCommand("DATA\r\n", connection, data);
  HandleCommand("DATA\r\n", connection, data);
  EXPECT_EQ(data.calls, 1);
}

// EHLO and STARTTLS with and without a certificate in the start folder:
// without one, the one line and the unknown command of old.
class StartTlsTest : public test::TempDirTest {
 protected:
  // The certificate is made before the context is built, and each Connection call builds its own
  // context, so the offer depends on whether a certificate was written into the temp folder first.
  // MakeSelfSignedTls returns an empty text when it succeeds.
  SmtpConnection Connection(bool certificate) {
    if (certificate) {
      EXPECT_EQ(MakeSelfSignedTls(temp().string(), "host.test"), "");
    }
    SmtpConnection connection;
    connection.context = BuildMailContext(temp().string(), HostIdentity{"host.test", {}});
    connection.peerAddressText = "10.1.2.3";
    return connection;
  }
  // Shared by all commands of a test; none of them is a DATA that gets past its conditions, so its
  // fields are never read.
  FakeDataPhase m_data;
};

TEST_F(StartTlsTest, OfferedOnlyWithACertificate) {
  SmtpConnection plain = Connection(false);
  // Without a certificate, EHLO is one line with no SIZE and STARTTLS is taken as an unknown
  // command, leaving tlsRequested false.
  EXPECT_EQ(HandleCommand("EHLO c\r\n", plain, m_data), "250 hello\r\n");
  EXPECT_EQ(HandleCommand("STARTTLS\r\n", plain, m_data), reply::kUnrecognized);
  EXPECT_FALSE(plain.tlsRequested);

  SmtpConnection offered = Connection(true);
  // With a certificate, EHLO is three lines, SIZE showing the limit, while HELO's reply stays as
  // it is without one.
  EXPECT_EQ(HandleCommand("EHLO c\r\n", offered, m_data), "250-hello\r\n250-SIZE 3145728\r\n250 STARTTLS\r\n");
  EXPECT_EQ(HandleCommand("HELO c\r\n", offered, m_data), "250 c Hello [10.1.2.3]\r\n");
}

TEST_F(StartTlsTest, TheCommandAndWhatItForgets) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string command;
    std::string reply;
    bool requested;
  };
  // Only the bare verb in any case, after hello, is taken; a parameter or a longer verb is refused
  // without setting tlsRequested.
  const Case cases[] = {
      {"before hello", {}, "STARTTLS\r\n", reply::kSendHelloFirst, false},
      {"with a parameter", kHello, "STARTTLS now\r\n", reply::kBadArguments, false},
      {"a longer verb", kHello, "STARTTLSX\r\n", reply::kUnrecognized, false},
      {"lower case", kHello, "starttls\r\n", reply::kReadyToStartTls, true},
      {"in a transaction", kRecipient, "STARTTLS\r\n", reply::kReadyToStartTls, true},
      {"commands behind it", kHello, "STARTTLS\r\nRSET\r\n", reply::kReadyToStartTls, true},
  };
  for (const Case& c : cases) {
    SmtpConnection connection = Connection(true);
    for (const std::string& command : c.before) HandleCommand(command, connection, m_data);
    EXPECT_EQ(HandleCommand(c.command, connection, m_data), c.reply) << c.name;
    EXPECT_EQ(connection.tlsRequested, c.requested) << c.name;
    // Refused rows stop here, since the session was not reset for them.
    if (!c.requested) continue;
    // As after the greeting: no hello, no transaction.
    EXPECT_EQ(StateOf(connection), SessionState::Greeted) << c.name;
    EXPECT_EQ(connection.heloName, "") << c.name;
    EXPECT_TRUE(connection.sender.empty() && connection.recipients.empty()) << c.name;
  }
}

// An untrusted client may send to the known users of this server's own
// domains only: every other form of address hears a refusal, and an unknown
// user is refused at once instead of getting a report that would carry the
// client's text to any sender it names. Trusted clients keep both.
class UntrustedClientTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::path folder = temp() / "site";
    std::string error;
    ASSERT_TRUE(userdb::EnsureUserFile(folder, &error)) << error;
    ASSERT_TRUE(userdb::AddUser(folder, "bob", &error)) << error;
    ASSERT_TRUE(ProfileStore::ForCurrentUser().Write(kServerListKey, "S01", FormatRecord(folder.string(), 8080, "")));
    auto context =
        std::make_shared<MailContext>(*BuildMailContext("/spool", HostIdentity{"mail.zelko.test", {"127.0.1.1"}}));
    context->localDomains = {"zelko.test"};
    context->lookupMx = NoExchanger;
    m_context = context;
  }
  // Each call runs a fresh connection through HELO and MAIL, then the given command. It returns
  // that command's reply and reports through listed how many recipients the connection holds after
  // it.
  std::string Rcpt(const char* peer, const std::string& command, std::size_t* listed) {
    SmtpConnection connection;
    connection.context = m_context;
    connection.peerAddressText = peer;
    FakeDataPhase data;
    HandleCommand("HELO c\r\n", connection, data);
    HandleCommand("MAIL FROM:<victim@client.test>\r\n", connection, data);
    std::string reply = HandleCommand(command, connection, data);
    *listed = connection.recipients.size();
    return reply;
  }
  std::shared_ptr<const MailContext> m_context;
};

// A refusal for what the client asks is a line of the mail log, naming the
// client, the state of its session, the addresses and the reply.
TEST_F(UntrustedClientTest, RefusalsAreLoggedWithTheSessionsState) {
  // Copies the fixture's context to add a mail log; m_context points to const, so the copy
  // replaces it rather than changing it.
  auto context = std::make_shared<MailContext>(*m_context);
  context->folders.mailLog = (temp() / "zelkomail.log").string();
  m_context = context;
  std::size_t listed = 0;
  Rcpt("192.0.2.7", "RCPT TO:<carol@remote.test>\r\n", &listed);
  Rcpt("192.0.2.7", "RCPT TO:<nobody-here@zelko.test>\r\n", &listed);
  const std::string log = test::ReadFile(temp() / "zelkomail.log");
  // Each log line is expected to begin with a date, a time and a four-digit offset. The "\n" put
  // before the log lets the first line match the same pattern as the rest.
  const std::string time = "\n[0-9-]+ [0-9:]+ [+-][0-9]{4} ";
  const std::string refused =
      "refused client=192\\.0\\.2\\.7 helo=c state=\"sender known\" from=<victim@client\\.test> ";
  for (const std::string& line : {refused + "to=<carol@remote\\.test> reply=\"550 Relaying denied\"\n",
                                  refused + "to=<nobody-here@zelko\\.test> reply=\"550 User unknown\"\n"})
    EXPECT_TRUE(std::regex_search("\n" + log, std::regex(time + line))) << line << "\n" << log;
}

TEST_F(UntrustedClientTest, OnlyKnownLocalUsersAreTaken) {
  struct Case {
    const char* rcpt;
    std::string stranger;  // the reply from 192.0.2.7
    std::string trusted;   // the reply from 127.0.0.1
  };
  const std::string denied = reply::kRelayDenied;
  // Case and a trailing dot in the domain do not stop bob from being local. Forms with %, ! or a
  // quoted at sign are local parts under a local domain, so the stranger hears User unknown while
  // the loopback client is taken. Literals and bare numbers are refused as foreign or invalid.
  const Case cases[] = {
      {"<bob@zelko.test>", "250 bob@zelko.test\r\n", "250 bob@zelko.test\r\n"},
      {"<bob@ZELKO.TEST.>", "250 bob@ZELKO.TEST.\r\n", "250 bob@ZELKO.TEST.\r\n"},
      {"<nobody-here@zelko.test>", reply::kUserUnknown, "250 nobody-here@zelko.test\r\n"},
      {"<bob%remote.test@zelko.test>", reply::kUserUnknown, "250 bob%remote.test@zelko.test\r\n"},
      {"<remote.test!bob@zelko.test>", reply::kUserUnknown, "250 remote.test!bob@zelko.test\r\n"},
      {"<\"bob@remote.test\"@zelko.test>", reply::kUserUnknown, "250 \"bob@remote.test\"@zelko.test\r\n"},
      {"<carol@[192.0.2.99]>", denied, "250 carol@[192.0.2.99]\r\n"},
      {"<carol@192.0.2.99>", denied, "250 carol@192.0.2.99\r\n"},
      {"<bob@[127.0.1.1]>", "250 bob@[127.0.1.1]\r\n", "250 bob@[127.0.1.1]\r\n"},
      {"<bob@nomail.test>", reply::kDomainTakesNoMail, reply::kDomainTakesNoMail},  // a null MX: for no one
      {"<bob@zelko.test@remote.test>", reply::kInvalidAddress, reply::kInvalidAddress},
      {"<bob@remote.test@zelko.test>", reply::kInvalidAddress, reply::kInvalidAddress},
      {"<@zelko.test:bob@remote.test>", reply::kInvalidAddress, reply::kInvalidAddress},
      {"<bob@remote.test\t>", reply::kInvalidAddress, reply::kInvalidAddress},
      {"<bob@2130706433>", reply::kInvalidAddress, reply::kInvalidAddress},
  };
  for (const Case& c : cases) {
    std::size_t listed = 0;
    std::string command = std::string("RCPT TO:") + c.rcpt + "\r\n";
    EXPECT_EQ(Rcpt("192.0.2.7", command, &listed), c.stranger) << c.rcpt;
    // Only a 250 reply may add a recipient; every refusal must leave the list empty.
    EXPECT_EQ(listed, c.stranger.starts_with("250") ? 1u : 0u) << c.rcpt;
    EXPECT_EQ(Rcpt("127.0.0.1", command, &listed), c.trusted) << c.rcpt;
  }
}

// 10,000 RCPT TO: the first 1,000 are taken, every later one is refused
// without growing the list, and RSET starts the count again.
TEST(HandleCommandTest, RecipientsStopAtTheLimit) {
  SmtpConnection connection;
  connection.context = TrustingContext();
  // The loop below relies on this default of 1000.
  ASSERT_EQ(connection.context->limits.maxRecipients, 1000u);
  connection.peerAddressText = "10.1.2.3";
  FakeDataPhase data;
  HandleCommand("HELO c\r\n", connection, data);
  HandleCommand("MAIL FROM:<a@b.test>\r\n", connection, data);
  int accepted = 0;
  std::string lastReply;
  for (int i = 0; i < 10000; ++i) {
    std::string reply = HandleCommand("RCPT TO:<r" + std::to_string(i) + "@d.test>\r\n", connection, data);
    if (reply.starts_with("250 ")) ++accepted;
    // i == 1000 is the 1001st RCPT, the first one over the limit.
    if (i == 1000) {
      EXPECT_EQ(reply, "452 Too many recipients\r\n");
    }
    lastReply = reply;
  }
  EXPECT_EQ(accepted, 1000);
  EXPECT_EQ(lastReply, reply::kTooManyRecipients);
  EXPECT_EQ(connection.recipients.size(), 1000u);
  // The list holds the first 1000 in order, ending at r999; none of the later ones replaced an
  // earlier entry.
  EXPECT_EQ(connection.recipients.back().text, "r999@d.test");
  // The mail handed on after DATA sees the same 1000 recipients.
  EXPECT_EQ(ReceivedMailOf(connection).recipients.size(), 1000u);
  // The message can still be sent to the 1,000.
  EXPECT_EQ(HandleCommand("DATA\r\n", connection, data), "250 Message received: 1234ul7s80.16i41@host.test\r\n");
  HandleCommand("RSET\r\n", connection, data);
  EXPECT_TRUE(connection.recipients.empty());
  HandleCommand("MAIL FROM:<a@b.test>\r\n", connection, data);
  // After RSET and a new MAIL, the count starts again from zero, so RCPT is taken once more.
  EXPECT_EQ(HandleCommand("RCPT TO:<again@d.test>\r\n", connection, data), "250 again@d.test\r\n");
}

// A piece is Complete once any line end has arrived; text keeps everything appended, including the
// QUIT behind the first line. A lone "\n" and a trailing "x\r" also end a command.
TEST(CommandReaderTest, CompletesAtTheLineEnd) {
  CommandReader reader;
  EXPECT_EQ(reader.Append("HE"), CommandReader::Status::NeedMore);
  EXPECT_EQ(reader.Append("LO x"), CommandReader::Status::NeedMore);
  EXPECT_EQ(reader.Append("\r\nQUIT\r\n"), CommandReader::Status::Complete);
  EXPECT_EQ(reader.text(), "HELO x\r\nQUIT\r\n");
  reader.Clear();
  EXPECT_EQ(reader.Append("\n"), CommandReader::Status::Complete);
  reader.Clear();
  EXPECT_EQ(reader.Append("x\r"), CommandReader::Status::Complete);
}

TEST(CommandReaderTest, TooLongWithoutLineEnd) {
  // With a limit of 10, ten bytes without a line end still need more, and an eleventh is TooLong.
  // If the piece that passes the limit brings a line end, the command is Complete instead.
  CommandReader reader(10);
  EXPECT_EQ(reader.Append("0123456789"), CommandReader::Status::NeedMore);
  EXPECT_EQ(reader.Append("a"), CommandReader::Status::TooLong);
  CommandReader ending(10);
  EXPECT_EQ(ending.Append("0123456789"), CommandReader::Status::NeedMore);
  EXPECT_EQ(ending.Append("a\r\n"), CommandReader::Status::Complete);
}

}  // namespace
}  // namespace zelko::mail
