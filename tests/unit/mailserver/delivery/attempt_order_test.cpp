// Which exchanger an attempt reaches: each exchanger and address in turn
// while the one before could not take the message before its transaction
// began, the limits of one attempt, a null MX and a lookup without answer,
// replies that come in pieces, and the pipelined transaction. Exchangers are
// scripted peers on 127.0.0.1; 127.0.0.2 and up refuse every connection
// (nothing listens there).
#include <arpa/inet.h>

#include "delivery_fixture.h"
#include "mailserver/delivery/delivery_mail.h"
#include "mailserver/tls/tls_files.h"
#include "mailserver/tls/tls_setup.h"

namespace zelko::mail::delivery_test {
namespace {

using Kind = AttemptOutcome::Kind;

class AttemptOrderTest : public DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    m_resolver.Add("dead.test", HostEntry{"dead.test", {inet_addr("127.0.0.2")}});
    m_resolver.Add("first.test", HostEntry{"first.test", {inet_addr("127.0.0.1")}});
    m_resolver.Add("second.test", HostEntry{"second.test", {inet_addr("127.0.0.1")}});
  }
  // `found` for remote.test and nomail.test, none for other domains.
  DeliverySettings With(std::uint16_t port, Exchangers found) {
    DeliverySettings settings = Settings(port);
    settings.lookupMx = [found](std::string_view domain) {
      return domain == "remote.test" || domain == "nomail.test" ? found : Exchangers::None();
    };
    return settings;
  }
  static std::size_t Count(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
};

// dead.test refuses the connection; first.test answers as the case says;
// second.test takes any message.
TEST_F(AttemptOrderTest, TheNextExchangerWhenOneCannotTakeTheMessageBeforeItsTransaction) {
  struct Case {
    const char* what;
    ScriptedExchanger::Script first;
    Kind kind;
    const char* relay;
  };
  const Case cases[] = {
      {"greeting 421", {"421 4.3.2 busy\r\n"}, Kind::Delivered, "second.test[127.0.0.1]"},
      {"greeting 554", {"554 5.7.1 no service here\r\n"}, Kind::Delivered, "second.test[127.0.0.1]"},
      {"closed after the greeting", {"220 first.test\r\n", ""}, Kind::Delivered, "second.test[127.0.0.1]"},
      {"HELO 421", {"220 first.test\r\n", "421 4.3.2 later\r\n"}, Kind::Delivered, "second.test[127.0.0.1]"},
      {"MAIL 451",
       {"220 first.test\r\n", "250 first.test\r\n", "451 4.3.0 later\r\n"},
       Kind::Delivered,
       "second.test[127.0.0.1]"},
      {"MAIL 550 ends the attempt",
       {"220 first.test\r\n", "250 first.test\r\n", "550 5.7.1 no\r\n"},
       Kind::Refused,
       "first.test[127.0.0.1]"},
      {"RCPT 450 is a deferral",
       {"220 first.test\r\n", "250 first.test\r\n", "250 ok\r\n", "450 4.2.1 mailbox busy\r\n"},
       Kind::Deferred,
       "first.test[127.0.0.1]"},
      {"DATA 451 is a deferral",
       {"220 first.test\r\n", "250 first.test\r\n", "250 ok\r\n", "250 ok\r\n", "451 4.3.0 later\r\n"},
       Kind::Deferred,
       "first.test[127.0.0.1]"},
  };
  for (const Case& c : cases) {
    ScriptedExchanger peer({c.first, kAccepting}, nullptr);
    TryRecord record = Queue("bob@remote.test");
    AttemptControl control;
    AttemptOutcome outcome =
        DeliveryMail(record, With(peer.port(), Exchangers::Of({"dead.test", "first.test", "second.test"})), control);
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.relay, c.relay) << c.what;
    EXPECT_EQ(Count(outcome.problems, "Connect failed (dead.test)"), 1u) << c.what;
    if (outcome.connection) outcome.connection->Close();
    RemoveQueuedMessage(record.file);
  }
}

TEST_F(AttemptOrderTest, AtMostFiveExchangersAndTenAddressesAnAttempt) {
  std::uint16_t closedPort = static_cast<std::uint16_t>(test::UnusedPort());
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) names.push_back("dead.test");
  TryRecord record = Queue("bob@remote.test");
  AttemptOutcome outcome = DeliveryMail(record, With(closedPort, Exchangers::Of(names)), m_control);
  EXPECT_EQ(outcome.kind, Kind::Deferred);
  EXPECT_EQ(Count(outcome.problems, "Connect failed"), kMaxExchangersPerAttempt);

  HostEntry many{"many.test", {}};
  for (int i = 2; i < 14; ++i) many.addresses.push_back(htonl(0x7F000000u | static_cast<unsigned>(i)));
  m_resolver.Add("many.test", many);
  outcome = DeliveryMail(record, With(closedPort, Exchangers::Of({"many.test", "dead.test"})), m_control);
  EXPECT_EQ(Count(outcome.problems, "Connect failed (many.test)"), kMaxAddressesPerAttempt);
  EXPECT_EQ(Count(outcome.problems, "Connect failed (dead.test)"), 0u);
  EXPECT_EQ(outcome.relay, "many.test[127.0.0.11]");
}

TEST_F(AttemptOrderTest, ANameThatDoesNotResolveIsPassedOver) {
  ScriptedExchanger peer(kAccepting);
  TryRecord record = Queue("bob@remote.test");
  AttemptOutcome outcome =
      DeliveryMail(record, With(peer.port(), Exchangers::Of({"gone.test", "second.test"})), m_control);
  EXPECT_EQ(outcome.kind, Kind::Delivered);
  EXPECT_EQ(outcome.relay, "second.test[127.0.0.1]");
  outcome.connection->Close();
}

// RFC 7505: no attempt, the message goes back to its sender at once; a
// report to such a domain is dropped.
TEST_F(AttemptOrderTest, ANullMxReturnsTheMessageAtOnce) {
  std::uint16_t closedPort = static_cast<std::uint16_t>(test::UnusedPort());
  TryRecord record = Queue("bob@nomail.test", 2);
  AttemptOutcome outcome = DeliveryMail(record, With(closedPort, Exchangers::NullMx()), m_control);
  EXPECT_EQ(outcome.kind, Kind::Refused);
  EXPECT_EQ(outcome.reply, kNullMxReply);
  EXPECT_EQ(outcome.problems, std::vector<std::string>{std::string(kNullMxText) + " : nomail.test"});

  AttemptControl control;
  const std::string message = record.file;
  EXPECT_EQ(DeliverAndSettle(record, With(closedPort, Exchangers::NullMx()), control), 1);
  EXPECT_FALSE(fs::exists(message));
  // The report, to the sender, waits for its own attempt.
  std::vector<std::string> tries = Listed(m_spool, ".try");
  ASSERT_EQ(tries.size(), 1u);
  std::optional<TryRecord> report = ReadTryFile((m_spool / tries[0]).string());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->rcpt, "alice@zelko.test");
  EXPECT_NE(ReadFile(report->file).find(std::string(kNullMxText)), std::string::npos);

  TryRecord bounced = Queue("alice@nomail.test", -1, kMessage, "200003052070809999");
  const std::string bouncedFile = bounced.file;
  AttemptControl again;
  EXPECT_EQ(DeliverAndSettle(bounced, With(closedPort, Exchangers::NullMx()), again), 1);
  EXPECT_FALSE(fs::exists(bouncedFile));
  EXPECT_FALSE(fs::exists(bouncedFile + ".try"));
}

TEST_F(AttemptOrderTest, ALookupWithoutAnswerIsADeferral) {
  std::uint16_t closedPort = static_cast<std::uint16_t>(test::UnusedPort());
  TryRecord record = Queue("bob@remote.test");
  AttemptOutcome outcome = DeliveryMail(record, With(closedPort, Exchangers::Unanswered()), m_control);
  EXPECT_EQ(outcome.kind, Kind::Deferred);
  EXPECT_EQ(outcome.problems, std::vector<std::string>{"MX lookup failed(remote.test)"});
}

// Replies in several segments, multi-line ones too, are read whole: the
// next command waits for the last line.
TEST_F(AttemptOrderTest, RepliesThatComeInPiecesAreReadWhole) {
  ScriptedExchanger peer({"220-sink.test\r\n" + std::string(1, kSplit) + "220 sink.test ready\r\n",
                          "250-sink.test\r\n" + std::string(1, kSplit) + "250 hello\r\n",
                          "250-2.1.0 Ok\r\n" + std::string(1, kSplit) + "250 2.1.0 Sender ok\r\n",
                          "25" + std::string(1, kSplit) + "0 2.1.5 Ok\r\n", "354 go on\r\n", "250 2.0.0 queued\r\n",
                          "221 Bye\r\n"});
  TryRecord record = Queue("bob@remote.test");
  EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), m_control), 1);
  EXPECT_FALSE(fs::exists(record.file));
  EXPECT_TRUE(peer.Received().starts_with(
      "HELO mail.zelko.test\r\nMAIL FROM: <alice@zelko.test>\r\nRCPT TO: <bob@remote.test>\r\nDATA\r\nFrom:"))
      << peer.Received();
}

// An exchanger whose EHLO offers PIPELINING gets MAIL, RCPT and DATA in one
// write; it answers only once all three have come, all at once.
TEST_F(AttemptOrderTest, APipelinedTransaction) {
  fs::create_directories(temp() / "work");
  const TlsFiles files = TlsFilesOf((temp() / "work").string());
  WriteFile(files.certificate, "");  // the client needs neither: TLS counts as set up
  WriteFile(files.key, "");
  struct Case {
    const char* what;
    std::string replies;  // to MAIL, RCPT and DATA
    Kind kind;
    const char* problem;
  };
  const Case cases[] = {
      {"accepted", "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go on\r\n", Kind::Delivered, nullptr},
      {"recipient refused", "250 2.1.0 Ok\r\n550 5.1.1 no such user\r\n554 5.5.1 no valid recipients\r\n",
       Kind::Refused, "RCPT TO failed : 550 5.1.1 no such user\r\n"},
      {"sender deferred", "451 4.3.0 later\r\n503 5.5.1 no sender\r\n503 5.5.1 no sender\r\n", Kind::Deferred,
       "MAIL FROM failed : 451 4.3.0 later\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedExchanger peer({"220 sink.test\r\n", "250-sink.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n",
                            std::string(1, kReadAhead) + "2" + c.replies, "250 2.0.0 queued\r\n", "221 Bye\r\n"});
    DeliverySettings settings = Settings(peer.port());
    settings.tls = std::make_shared<TlsSetup>((temp() / "work").string());
    TryRecord record = Queue("bob@remote.test");
    AttemptControl control;
    AttemptOutcome outcome = DeliveryMail(record, settings, control);
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    if (c.problem) {
      EXPECT_EQ(outcome.problems, std::vector<std::string>{c.problem}) << c.what;
    }
    if (outcome.connection) outcome.connection->Close();
    EXPECT_TRUE(peer.Received().starts_with(
        "EHLO mail.zelko.test\r\nMAIL FROM: <alice@zelko.test>\r\nRCPT TO: <bob@remote.test>\r\nDATA\r\n"))
        << c.what << ": " << peer.Received();
    RemoveQueuedMessage(record.file);
  }
}

// A failed handshake sends the same message at once in clear text on a new
// connection; the exchanger is spoken to in clear text for an hour, then
// TLS is tried again.
TEST_F(AttemptOrderTest, AFailedHandshakeHealsAtOnceAndIsForgottenAfterAnHour) {
  fs::create_directories(temp() / "work");
  const TlsFiles files = TlsFilesOf((temp() / "work").string());
  WriteFile(files.certificate, "");
  WriteFile(files.key, "");
  const ScriptedExchanger::Script brokenTls = {"220 sink.test\r\n", "250-sink.test\r\n250 STARTTLS\r\n",
                                               "220 go ahead\r\nthis is no TLS record\r\n"};
  ScriptedExchanger peer({brokenTls, kAccepting, kAccepting, brokenTls}, nullptr);
  DeliverySettings settings = Settings(peer.port());
  settings.tls = std::make_shared<TlsSetup>((temp() / "work").string());
  struct Step {
    const char* what;
    std::int64_t later;  // seconds after the failure
    const char* tls;     // the delivered outcome's
  };
  const Step steps[] = {
      {"the failed handshake, then clear text at once", 0, "none"},
      {"within the hour: clear text", kHandshakeFailureMemory - 1, "none"},
  };
  const std::time_t start = *m_clock.Now();
  for (const Step& step : steps) {
    m_clock.Set(start + step.later);
    TryRecord record = Queue("bob@remote.test");
    AttemptControl control;
    AttemptOutcome outcome = DeliveryMail(record, settings, control);
    EXPECT_EQ(outcome.kind, Kind::Delivered) << step.what;
    EXPECT_EQ(outcome.tls, step.tls) << step.what;
    if (outcome.connection) outcome.connection->Close();
    RemoveQueuedMessage(record.file);
  }
  // After the hour TLS is tried again (and fails again here).
  m_clock.Set(start + kHandshakeFailureMemory);
  EXPECT_FALSE(settings.tls->HandshakeFailedBefore(inet_addr("127.0.0.1"), start + kHandshakeFailureMemory));
  TryRecord record = Queue("bob@remote.test");
  AttemptControl control;
  AttemptOutcome outcome = DeliveryMail(record, settings, control);
  EXPECT_EQ(outcome.kind, Kind::Deferred);  // the fourth session fails; no fifth
  EXPECT_EQ(std::count(outcome.problems.begin(), outcome.problems.end(), std::string(kTlsHandshakeFailedText)), 1);
  EXPECT_TRUE(peer.Received().find("STARTTLS\r\n", peer.Received().find("STARTTLS\r\n") + 1) != std::string::npos);
}

}  // namespace
}  // namespace zelko::mail::delivery_test
