// The delivery dialogue as a table: every state, the wanted reply, the
// command that follows, and the log line of a reply that differs.
#include "mailserver/delivery/client_dialogue.h"

#include <gtest/gtest.h>

#include "mailserver/delivery/relay_host.h"

namespace zelko::mail {
namespace {

// The envelope every plain-path case shares: its first field is the name sent with HELO and EHLO,
// then the sender for MAIL FROM and the recipient for RCPT TO. With tls left unset, as here, the
// greeting is answered with HELO rather than EHLO.
const ClientEnvelope kEnvelope{"mx.zelko.test", "alice@zelko.test", "bob@remote.test"};

// Walks the plain dialogue one reply at a time. Both 250 and 251 after the message lead to QUIT.
// In QuitSent any reply, even none, counts as Delivered. A bare "250" with no line end still moves
// HeloSent on, so a reply is judged by its code and not by its line end.
TEST(ClientDialogueTest, WantedRepliesLeadThroughTheDialogue) {
  struct Case {
    ClientState state;
    std::string reply;
    ClientAction action;
    ClientState next;
    std::string command;
  };
  // In the DataSent row the command is empty because SendMessage hands the message itself to the
  // caller, and the dialogue then waits in MessageSent for the verdict on it.
  const Case cases[] = {
      {ClientState::Greeting, "220 sink.test ESMTP\r\n", ClientAction::Send, ClientState::HeloSent,
       "HELO mx.zelko.test\r\n"},
      {ClientState::HeloSent, "250 sink.test\r\n", ClientAction::Send, ClientState::MailSent,
       "MAIL FROM: <alice@zelko.test>\r\n"},
      {ClientState::MailSent, "250 2.1.0 Ok\r\n", ClientAction::Send, ClientState::RcptSent,
       "RCPT TO: <bob@remote.test>\r\n"},
      {ClientState::RcptSent, "250 2.1.5 Ok\r\n", ClientAction::Send, ClientState::DataSent, "DATA\r\n"},
      {ClientState::DataSent, "354 End data with <CR><LF>.<CR><LF>\r\n", ClientAction::SendMessage,
       ClientState::MessageSent, ""},
      {ClientState::MessageSent, "250 2.0.0 Ok: queued\r\n", ClientAction::Send, ClientState::QuitSent, "QUIT\r\n"},
      {ClientState::MessageSent, "251 forwarded\r\n", ClientAction::Send, ClientState::QuitSent, "QUIT\r\n"},
      {ClientState::QuitSent, "221 Bye\r\n", ClientAction::Delivered, ClientState::QuitSent, ""},
      {ClientState::QuitSent, "", ClientAction::Delivered, ClientState::QuitSent, ""},  // none at all
      {ClientState::HeloSent, "250", ClientAction::Send, ClientState::MailSent, "MAIL FROM: <alice@zelko.test>\r\n"},
  };
  for (const Case& c : cases) {
    // OnReply is given only the state, the raw reply and the envelope, and it returns the whole
    // step. No row depends on an earlier one, so each row checks a single transition.
    ClientStep step = OnReply(c.state, c.reply, kEnvelope);
    EXPECT_EQ(step.action, c.action) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.next, c.next) << ToString(c.state);
    EXPECT_EQ(step.command, c.command) << ToString(c.state);
    // A reply that moves the dialogue on leaves no line for the log.
    EXPECT_EQ(step.logLine, "") << ToString(c.state);
  }
}

// Each state names its failure with its own prefix, followed by " : " and the reply exactly as it
// came, line end included. In MessageSent a 4xx and a 5xx share the prefix "Message not accepted".
// A reply that is too short ("25") or empty still fails HELO and is quoted as it stands.
TEST(ClientDialogueTest, OtherRepliesFailWithTheirLogLine) {
  // Its first 199 characters are still quoted in full, so the cut-off lies between 199 and 200
  // characters; past it only the prefix is logged.
  const std::string longReply = "550 " + std::string(196, 'x');  // 200 characters: left out
  struct Case {
    ClientState state;
    std::string reply;
    std::string logLine;
  };
  const Case cases[] = {
      {ClientState::Greeting, "554 5.7.1 Go away\r\n", "Server not Service : 554 5.7.1 Go away\r\n"},
      {ClientState::HeloSent, "501 bad\r\n", "HELO failed : 501 bad\r\n"},
      {ClientState::MailSent, "553 no\r\n", "MAIL FROM failed : 553 no\r\n"},
      {ClientState::RcptSent, "550 5.1.1 No such user here\r\n", "RCPT TO failed : 550 5.1.1 No such user here\r\n"},
      {ClientState::DataSent, "451 4.3.0 Try again later\r\n", "DATA command error : 451 4.3.0 Try again later\r\n"},
      {ClientState::MessageSent, "554 5.7.1 Rejected\r\n", "Message not accepted : 554 5.7.1 Rejected\r\n"},
      {ClientState::MessageSent, "451 later\r\n", "Message not accepted : 451 later\r\n"},
      {ClientState::RcptSent, longReply, "RCPT TO failed"},
      {ClientState::RcptSent, longReply.substr(0, 199), "RCPT TO failed : " + longReply.substr(0, 199)},
      {ClientState::Greeting, longReply, "Server not Service"},
      {ClientState::HeloSent, "25", "HELO failed : 25"},
      {ClientState::HeloSent, "", "HELO failed : "},
  };
  for (const Case& c : cases) {
    ClientStep step = OnReply(c.state, c.reply, kEnvelope);
    EXPECT_EQ(step.action, ClientAction::Failed) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.logLine, c.logLine) << ToString(c.state);
    // A failed step carries no command, so nothing more is sent on that connection.
    EXPECT_EQ(step.command, "");
  }
}

// Replies as the exchanger's segments bring them: each feed, then the
// whole replies it completes, in order.
TEST(ReplyReaderTest, WholeRepliesFromAnyCutOfTheBytes) {
  struct Case {
    const char* what;
    std::vector<std::string> feeds;
    // replies[i] lists what Next yields after feeds[i] only. A reply begun in one feed shows up
    // under the feed that finishes it.
    std::vector<std::vector<std::string>> replies;  // after each feed
  };
  // A "-" after the code marks a continuation line, and a reply is whole only at a line whose code
  // is followed by a space or nothing. Bytes after a whole reply are held for the next one. One
  // feed may complete several replies, and a bare "\n" ends a line just as "\r\n" does.
  const Case cases[] = {
      {"a greeting in two pieces",
       {"220-sink.test first line\r\n", "220 sink.test ready\r\n"},
       {{}, {"220-sink.test first line\r\n220 sink.test ready\r\n"}}},
      {"a refusal at once", {"554 5.7.1 Go away\r\n"}, {{"554 5.7.1 Go away\r\n"}}},
      {"a continuation, the last line later",
       {"250-2.1.0 Ok\r\n", "250 2.1.0 Sender ok\r\n"},
       {{}, {"250-2.1.0 Ok\r\n250 2.1.0 Sender ok\r\n"}}},
      {"a line cut in its middle", {"25", "0 o", "k\r", "\n"}, {{}, {}, {}, {"250 ok\r\n"}}},
      {"pipelined replies in one segment",
       {"250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go on\r\n"},
       {{"250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n", "354 go on\r\n"}}},
      {"a reply and the start of the next",
       {"250 a\r\n550-b\r\n", "550 c\r\n"},
       {{"250 a\r\n"}, {"550-b\r\n550 c\r\n"}}},
      {"a code alone", {"250\r\n"}, {{"250\r\n"}}},
      {"bare line feeds", {"250-a\n250 b\n"}, {{"250-a\n250 b\n"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh reader, so no bytes carry over from the case before it.
    ReplyReader reader;
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      reader.Feed(c.feeds[i]);
      std::vector<std::string> got;
      while (std::optional<std::string> reply = reader.Next()) got.push_back(*reply);
      EXPECT_EQ(got, c.replies[i]) << c.what << ", feed " << i;
    }
    // Zero pending bytes at the end shows that every byte fed belonged to a reply that was
    // returned.
    EXPECT_EQ(reader.Pending(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace zelko::mail

namespace zelko::mail {
namespace {

// With TLS: EHLO after the greeting, STARTTLS where it is offered, HELO
// where EHLO is refused, clear text where STARTTLS is refused.
TEST(ClientDialogueTest, WithTlsEhloAndStartTlsWhenOffered) {
  ClientEnvelope envelope = kEnvelope;
  // Only tls differs from kEnvelope, so each difference from the plain table comes from that flag.
  envelope.tls = true;
  const std::string mailFrom = "MAIL FROM: <alice@zelko.test>\r\n";
  struct Case {
    ClientState state;
    std::string reply;
    ClientAction action;
    ClientState next;
    std::string command;
  };
  // STARTTLS is recognised on the lines after the first, case-insensitively, and only as a whole
  // word, so XSTARTTLS and STARTTLSX do not count. On the first line, which names the host, the
  // word is ignored and the dialogue goes straight to MAIL FROM. A refused EHLO falls back to
  // HELO. A refused STARTTLS goes on in clear text. An accepted STARTTLS returns the StartTls
  // action together with the EHLO to send once the handshake is done.
  const Case cases[] = {
      {ClientState::Greeting, "220 sink.test ESMTP\r\n", ClientAction::Send, ClientState::EhloSent,
       "EHLO mx.zelko.test\r\n"},
      {ClientState::Greeting, "554 go away\r\n", ClientAction::Failed, ClientState::Greeting, ""},
      {ClientState::EhloSent, "250-sink.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n", ClientAction::Send,
       ClientState::StartTlsSent, "STARTTLS\r\n"},
      {ClientState::EhloSent, "250-sink.test\r\n250-starttls\r\n250 8BITMIME\r\n", ClientAction::Send,
       ClientState::StartTlsSent, "STARTTLS\r\n"},
      {ClientState::EhloSent, "250-sink.test\r\n250-XSTARTTLS\r\n250 STARTTLSX\r\n", ClientAction::Send,
       ClientState::MailSent, mailFrom},
      {ClientState::EhloSent, "250 sink.test STARTTLS\r\n", ClientAction::Send, ClientState::MailSent, mailFrom},
      {ClientState::EhloSent, "502 5.5.2 what\r\n", ClientAction::Send, ClientState::HeloSent,
       "HELO mx.zelko.test\r\n"},
      {ClientState::StartTlsSent, "220 2.0.0 Ready to start TLS\r\n", ClientAction::StartTls, ClientState::TlsEhloSent,
       "EHLO mx.zelko.test\r\n"},
      {ClientState::StartTlsSent, "454 4.7.0 TLS not available\r\n", ClientAction::Send, ClientState::MailSent,
       mailFrom},
      {ClientState::TlsEhloSent, "250-sink.test\r\n250 SIZE 1000\r\n", ClientAction::Send, ClientState::MailSent,
       mailFrom},
  };
  for (const Case& c : cases) {
    ClientStep step = OnReply(c.state, c.reply, envelope);
    EXPECT_EQ(step.action, c.action) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.next, c.next) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.command, c.command) << ToString(c.state) << " " << c.reply;
  }
  // A refused EHLO over TLS ends the attempt instead of falling back to HELO as the first EHLO
  // does.
  ClientStep refused = OnReply(ClientState::TlsEhloSent, "554 no\r\n", envelope);
  EXPECT_EQ(refused.action, ClientAction::Failed);
  EXPECT_EQ(refused.logLine, "EHLO failed : 554 no\r\n");
}

TEST(ClientDialogueTest, PipeliningWhenOfferedSendsTheTransactionAtOnce) {
  // PIPELINING is matched like STARTTLS: on a continuation line, as a whole word, in either case.
  EXPECT_TRUE(OffersPipelining("250-sink.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"));
  EXPECT_TRUE(OffersPipelining("250-sink.test\r\n250 pipelining\r\n"));
  EXPECT_FALSE(OffersPipelining("250-sink.test\r\n250 PIPELININGX\r\n"));
  EXPECT_FALSE(OffersPipelining("250 sink.test PIPELINING\r\n"));  // the greeting line names the host
  // With pipelining, MAIL FROM, RCPT TO and DATA go out as one string in that order, each with its
  // own line end, and their replies come back in the same order.
  EXPECT_EQ(PipelinedTransaction(kEnvelope),
            "MAIL FROM: <" + kEnvelope.from + ">\r\nRCPT TO: <" + kEnvelope.rcpt + ">\r\nDATA\r\n");
}

TEST(ReplyReaderTest, AReplyIsWholeAtItsLastLine) {
  // Next yields a reply only once its last line, the one without the "-", has arrived complete. An
  // unfinished final line or empty input yields nothing.
  const std::pair<std::string, bool> cases[] = {
      {"250 ok\r\n", true},
      {"250-a\r\n250-b\r\n", false},
      {"250-a\r\n250 b\r\n", true},
      {"250-a\r\n250 b", false},
      {"250\r\n", true},
      {"250-a\n250 b\n", true},
      {"", false},
  };
  for (const auto& [reply, whole] : cases) {
    ReplyReader reader;
    reader.Feed(reply);
    EXPECT_EQ(reader.Next().has_value(), whole) << reply;
  }
}

}  // namespace
}  // namespace zelko::mail

namespace zelko::mail {
namespace {

// AUTH's answers: RFC 4616's "\0user\0password" and LOGIN's one value at a
// time, each base64 on one line.
TEST(RelayDialogueTest, AuthResponsesAreBase64) {
  // Each expected value is the base64 of the SASL PLAIN form, an empty authorisation identity
  // followed by the user and the password, each preceded by a NUL byte. With both empty, only the
  // two NUL bytes are encoded.
  EXPECT_EQ(AuthPlainResponse("alice", "s3cret"), "AGFsaWNlAHMzY3JldA==");
  EXPECT_EQ(AuthPlainResponse("tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");  // RFC 4616's example
  EXPECT_EQ(AuthPlainResponse("", ""), "AAA=");
  EXPECT_EQ(AuthLoginResponse("alice@zelko.test"), "YWxpY2VAemVsa28udGVzdA==");
  EXPECT_EQ(AuthLoginResponse("s3cret"), "czNjcmV0");
  // A 300-character value encodes to 400 characters, and the check proves they come back as one
  // unbroken line.
  EXPECT_EQ(AuthLoginResponse(std::string(300, 'x')).find('\n'), std::string::npos);
}

// PLAIN wins whenever it is offered, even when LOGIN is listed before it, and lower-case mechanism
// names are accepted. The "AUTH=" form, an XAUTH keyword and mechanism names on the first (host)
// line are not recognised. Offers with neither PLAIN nor LOGIN give None.
TEST(RelayDialogueTest, ChoosesPlainThenLogin) {
  struct Case {
    const char* ehlo;
    AuthMechanism chosen;
  };
  const Case cases[] = {
      {"250-relay.test\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n", AuthMechanism::Plain},
      {"250-relay.test\r\n250-AUTH LOGIN CRAM-MD5 PLAIN\r\n250 SIZE 10\r\n", AuthMechanism::Plain},
      {"250-relay.test\r\n250 auth login\r\n", AuthMechanism::Login},
      {"250-relay.test\r\n250-AUTH CRAM-MD5 XOAUTH2\r\n250 8BITMIME\r\n", AuthMechanism::None},
      {"250-relay.test\r\n250-AUTH=PLAIN\r\n250 8BITMIME\r\n", AuthMechanism::None},
      {"250-relay.test\r\n250-XAUTH PLAIN\r\n250 8BITMIME\r\n", AuthMechanism::None},
      {"250-relay.test PLAIN\r\n250 8BITMIME\r\n", AuthMechanism::None},
      {"250 relay.test\r\n", AuthMechanism::None},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseAuthMechanism(c.ehlo), c.chosen) << c.ehlo;
}

// Builds a relay envelope with tls and relay always on and a fixed password. The fixed password
// lets the loop below search every log line for it.
ClientEnvelope RelayEnvelopeOf(bool implicitTls, std::string user) {
  ClientEnvelope envelope = kEnvelope;
  envelope.tls = true;
  envelope.relay = true;
  envelope.implicitTls = implicitTls;
  envelope.user = std::move(user);
  envelope.password = "s3cret";
  return envelope;
}

// Towards a relay: TLS before anything else, AUTH after the EHLO over TLS;
// a relay that would take the credentials or the message in clear text, or
// without a mechanism we speak, gets neither, and nothing before MAIL is a
// refusal of the recipient.
TEST(RelayDialogueTest, TlsFirstThenAuthThenTheMessage) {
  const std::string mailFrom = "MAIL FROM: <alice@zelko.test>\r\n";
  const std::string ehlo = "EHLO mx.zelko.test\r\n";
  struct Case {
    bool implicitTls;
    const char* user;
    ClientState state;
    std::string reply;
    ClientAction action;
    ClientState next;
    std::string command;
    std::string logLine;
  };
  // Each row is one transition of the relay path. The rows run from STARTTLS through AUTH PLAIN,
  // the LOGIN exchange, an empty user that skips AUTH and implicit TLS, to the replies that end
  // the attempt before MAIL. LOGIN answers the first 334 with the user and the second with the
  // password, both in base64. With implicitTls the greeting leads straight to TlsEhloSent,
  // skipping STARTTLS. Towards a relay, a missing STARTTLS, a refused EHLO, a refused STARTTLS or
  // no usable mechanism fail instead of falling back.
  const Case cases[] = {
      // STARTTLS (587)
      {false, "alice", ClientState::Greeting, "220 relay.test\r\n", ClientAction::Send, ClientState::EhloSent, ehlo,
       ""},
      {false, "alice", ClientState::EhloSent, "250-relay.test\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n",
       ClientAction::Send, ClientState::StartTlsSent, "STARTTLS\r\n", ""},
      {false, "alice", ClientState::StartTlsSent, "220 go ahead\r\n", ClientAction::StartTls, ClientState::TlsEhloSent,
       ehlo, ""},
      {false, "alice", ClientState::TlsEhloSent, "250-relay.test\r\n250 AUTH LOGIN PLAIN\r\n", ClientAction::Send,
       ClientState::AuthSent, "AUTH PLAIN AGFsaWNlAHMzY3JldA==\r\n", ""},
      {false, "alice", ClientState::AuthSent, "235 2.7.0 Authentication successful\r\n", ClientAction::Send,
       ClientState::MailSent, mailFrom, ""},
      // AUTH LOGIN where only that is offered
      {false, "alice", ClientState::TlsEhloSent, "250-relay.test\r\n250 AUTH LOGIN\r\n", ClientAction::Send,
       ClientState::AuthLoginSent, "AUTH LOGIN\r\n", ""},
      {false, "alice", ClientState::AuthLoginSent, "334 VXNlcm5hbWU6\r\n", ClientAction::Send,
       ClientState::LoginUserSent, "YWxpY2U=\r\n", ""},
      {false, "alice", ClientState::LoginUserSent, "334 UGFzc3dvcmQ6\r\n", ClientAction::Send, ClientState::AuthSent,
       "czNjcmV0\r\n", ""},
      // without a user: no AUTH
      {false, "", ClientState::TlsEhloSent, "250-relay.test\r\n250 AUTH PLAIN\r\n", ClientAction::Send,
       ClientState::MailSent, mailFrom, ""},
      // TLS from the first byte (465): the greeting comes over TLS already
      {true, "alice", ClientState::Greeting, "220 relay.test\r\n", ClientAction::Send, ClientState::TlsEhloSent, ehlo,
       ""},
      // what ends the attempt before the credentials
      {false, "alice", ClientState::EhloSent, "250-relay.test\r\n250 AUTH PLAIN\r\n", ClientAction::Failed,
       ClientState::EhloSent, "", std::string(kRelayNoStartTlsText)},
      {false, "alice", ClientState::EhloSent, "502 no EHLO\r\n", ClientAction::Failed, ClientState::EhloSent, "",
       "Relay refused EHLO : 502 no EHLO\r\n"},
      {false, "alice", ClientState::StartTlsSent, "454 TLS not available\r\n", ClientAction::Failed,
       ClientState::StartTlsSent, "", "Relay refused STARTTLS : 454 TLS not available\r\n"},
      {false, "alice", ClientState::TlsEhloSent, "250-relay.test\r\n250 AUTH CRAM-MD5\r\n", ClientAction::Failed,
       ClientState::TlsEhloSent, "", std::string(kRelayNoAuthText)},
      {false, "alice", ClientState::AuthSent, "535 5.7.8 Authentication credentials invalid\r\n", ClientAction::Failed,
       ClientState::AuthSent, "",
       std::string(kRelayAuthFailedText) + " : 535 5.7.8 Authentication credentials invalid\r\n"},
      {false, "alice", ClientState::AuthLoginSent, "504 no LOGIN\r\n", ClientAction::Failed, ClientState::AuthLoginSent,
       "", std::string(kRelayAuthFailedText) + " : 504 no LOGIN\r\n"},
      {false, "alice", ClientState::Greeting, "554 go away\r\n", ClientAction::Failed, ClientState::Greeting, "",
       "Server not Service : 554 go away\r\n"},
  };
  for (const Case& c : cases) {
    // The envelope is built anew for each row from its implicitTls flag and its user.
    const ClientStep step = OnReply(c.state, c.reply, RelayEnvelopeOf(c.implicitTls, c.user));
    EXPECT_EQ(step.action, c.action) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.next, c.next) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.command, c.command) << ToString(c.state) << " " << c.reply;
    EXPECT_EQ(step.logLine, c.logLine) << ToString(c.state) << " " << c.reply;
    // Before MAIL every failure is the relay's set-up: deferred, never a
    // refusal that returns the message.
    if (step.action == ClientAction::Failed) {
      // temporary marks the failure as one to try again, not a final refusal, and every failure in
      // the table before MAIL must carry it.
      EXPECT_TRUE(step.temporary) << ToString(c.state) << " " << c.reply;
    }
    // The password never stands in a line of the log.
    EXPECT_EQ(step.logLine.find("s3cret"), std::string::npos);
    // This is the start of the AUTH PLAIN response for alice, so an encoded copy of the
    // credentials must not reach the log either.
    EXPECT_EQ(step.logLine.find("AGFsaWNlAHMzY3JldA"), std::string::npos);
  }
  // After MAIL the relay's replies are judged as any exchanger's: a 5xx for
  // the recipient is a refusal.
  const ClientStep rcpt = OnReply(ClientState::RcptSent, "550 5.1.1 No such user\r\n", RelayEnvelopeOf(false, "a"));
  EXPECT_EQ(rcpt.action, ClientAction::Failed);
  // A 5xx to RCPT is permanent even from a relay, unlike every failure before MAIL.
  EXPECT_FALSE(rcpt.temporary);
}

}  // namespace
}  // namespace zelko::mail
