// The checks of received mail in the SMTP dialogue: the blocklists at RCPT
// TO, the verdicts after the data (a DMARC reject refused, the field on top
// of what is kept, forged fields gone), and trusted clients left alone.
// DNS answers from the test's table.
#include "mailserver/smtp/inbound_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/instance_registry.h"
#include "mailserver/smtp/smtp_session.h"
#include "platform/profile_store.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/mailserver/auth/table_dns.h"
#include "userdb/user_file.h"

namespace zelko::mail {
namespace {

// Every AuthDns the context hands out answers from one table.
class SharedDns final : public AuthDns {
 public:
  // Holds the test's table behind a shared pointer, so every AuthDns the context's factory makes
  // answers from one set of records and notes its questions in one list, which the tests then read
  // through m_dns->asked.
  explicit SharedDns(std::shared_ptr<test::TableDns> table) : m_table(std::move(table)) {}
  // Each lookup goes to the table unchanged, so its answers, its silent names and its record of
  // questions are exactly those the test set up.
  DnsAnswer<std::string> Txt(const std::string& name) override { return m_table->Txt(name); }
  DnsAnswer<IpAddress> Addresses(const std::string& name, bool v6) override { return m_table->Addresses(name, v6); }
  DnsAnswer<MxRecord> Mx(const std::string& name) override { return m_table->Mx(name); }
  DnsAnswer<std::string> Ptr(const IpAddress& address) override { return m_table->Ptr(address); }

 private:
  std::shared_ptr<test::TableDns> m_table;
};

// Writes the test's message as the reception would: the received file in
// transfer form.
class FileDataPhase final : public DataPhase {
 public:
  // Start builds one of these with an empty path and message only for HELO, MAIL and RCPT, so its
  // Receive is never reached there.
  FileDataPhase(std::string path, std::string message) : m_path(std::move(path)), m_message(std::move(message)) {}
  DataOutcome Receive(SmtpConnection& connection) override {
    // Writes the message exactly as given, stuffing and end line included. The temporary stream is
    // closed at the end of the statement, so the file is complete before the gate reads it.
    std::ofstream(m_path, std::ios::binary) << m_message;
    // Sets the fields a real reception leaves behind. The fixed message id is what every 250 reply
    // after DATA names.
    connection.receivedFile = m_path;
    connection.messageId = "m1@mail.zelko.test";
    connection.messageSize = static_cast<std::int32_t>(m_message.size());
    return DataOutcome::Received;
  }

 private:
  std::string m_path;
  std::string m_message;
};

// The field the gate is expected to put on top for a client at 198.51.100.20. SPF passes because
// that address is the one ip4 entry of bank.test's record, and dkim=none because kBody carries no
// signature.
const std::string kField =
    "Authentication-Results: mail.zelko.test; spf=pass smtp.mailfrom=bank.test; dkim=none; dmarc=pass "
    "header.from=bank.test\r\n";
// The From field's domain bank.test is the one whose DMARC record decides. The message is in
// transfer form, ending with the end-of-data line.
const std::string kBody = "From: CEO <ceo@bank.test>\r\nSubject: pay\r\n\r\nnow\r\n.\r\n";
// Claims a DMARC pass under this host's own name. The gate is expected to drop it from what is
// kept, even with checks off, but not for the loopback client.
const std::string kForged = "Authentication-Results: mail.zelko.test; dmarc=pass header.from=bank.test\r\n";

class InboundGateTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::path folder = temp() / "site";
    std::string error;
    ASSERT_TRUE(userdb::EnsureUserFile(folder, &error)) << error;
    ASSERT_TRUE(userdb::AddUser(folder, "bob", &error)) << error;
    // Enters the site folder in the server list under this user's profile, so the lookup of local
    // users can find the user file holding bob.
    ASSERT_TRUE(ProfileStore::ForCurrentUser().Write(kServerListKey, "S01", FormatRecord(folder.string(), 8080, "")));
    m_dns->txt["bank.test"] = {"v=spf1 ip4:198.51.100.20 -all"};
    m_dns->txt["_dmarc.bank.test"] = {"v=DMARC1; p=reject"};
    m_dns->a["7.100.51.198.bl.test"] = {"127.0.0.2"};
    m_dns->a["8.100.51.198.bl.test"] = {"127.255.255.254"};
    // Copies the built context into a mutable one so the fixture can set domains, exchangers, log,
    // zones and DNS. Connections share it by pointer, so a change made in a test body, such as
    // turning inboundChecks off, reaches every session started after it.
    m_context =
        std::make_shared<MailContext>(*BuildMailContext("/spool", HostIdentity{"mail.zelko.test", {"127.0.1.1"}}));
    m_context->localDomains = {"zelko.test"};
    // No domain has exchangers, so no RCPT answer depends on a real MX lookup.
    m_context->lookupMx = [](std::string_view) { return Exchangers::None(); };
    m_context->folders.mailLog = (temp() / "zelkomail.log").string();
    m_context->limits.dnsblZones = {"bl.test"};
    // Each call makes a fresh SharedDns, but all of them read and record through the same table,
    // because the lambda holds its own copy of the shared pointer.
    m_context->authDns = [dns = m_dns] { return std::make_unique<SharedDns>(dns); };
  }

  // HELO, MAIL FROM and RCPT TO from `peer`; the RCPT reply.
  std::string Start(SmtpConnection& connection, const char* peer, const char* from = "x@bank.test") {
    // Only the RCPT reply is returned; the HELO and MAIL replies are dropped, and a test sees
    // their effect only through that reply and the log.
    connection.context = m_context;
    connection.peerAddressText = peer;
    FileDataPhase none("", "");
    HandleCommand("HELO client.test\r\n", connection, none);
    HandleCommand(std::string("MAIL FROM:<") + from + ">\r\n", connection, none);
    return HandleCommand("RCPT TO:<bob@zelko.test>\r\n", connection, none);
  }

  // The message always goes to temp()/received, so Received() reads it and the DMARC reject test
  // can check that the gate removed it.
  std::string Data(SmtpConnection& connection, const std::string& message) {
    FileDataPhase data((temp() / "received").string(), message);
    return HandleCommand("DATA\r\n", connection, data);
  }

  std::string Received() const { return test::ReadFile(temp() / "received"); }
  std::string Log() const { return test::ReadFile(temp() / "zelkomail.log"); }

  std::shared_ptr<test::TableDns> m_dns = std::make_shared<test::TableDns>();
  std::shared_ptr<MailContext> m_context;
};

TEST_F(InboundGateTest, AListedClientIsRefusedAtEveryRecipient) {
  SmtpConnection connection;
  // The same refusal is expected again at the second RCPT. Since the question is counted only
  // once, the listing found at the first RCPT is reused rather than asked again.
  const std::string refusal = "554 Client host [198.51.100.7] blocked using bl.test\r\n";
  EXPECT_EQ(Start(connection, "198.51.100.7"), refusal);
  FileDataPhase none("", "");
  EXPECT_EQ(HandleCommand("RCPT TO:<bob@zelko.test>\r\n", connection, none), refusal);
  EXPECT_TRUE(connection.recipients.empty());
  EXPECT_EQ(std::count(m_dns->asked.begin(), m_dns->asked.end(), "A 7.100.51.198.bl.test"), 1);
  EXPECT_NE(Log().find("refused client=198.51.100.7 helo=client.test state=\"sender known\" from=<x@bank.test> "
                       "to=<bob@zelko.test> reply=\"554 Client host [198.51.100.7] blocked using bl.test\""),
            std::string::npos)
      << Log();
}

TEST_F(InboundGateTest, AnErrorCodeIsLoggedAndNoListing) {
  SmtpConnection connection;
  EXPECT_EQ(Start(connection, "198.51.100.8"), "250 bob@zelko.test\r\n");
  EXPECT_NE(Log().find("dnsbl-error client=198.51.100.8 zone=bl.test answer=127.255.255.254"), std::string::npos)
      << Log();
  SmtpConnection silent;
  m_dns->silent.insert("9.100.51.198.bl.test");
  EXPECT_EQ(Start(silent, "198.51.100.9"), "250 bob@zelko.test\r\n");
}

TEST_F(InboundGateTest, APassingMessageGetsTheFieldAndLosesForgeries) {
  SmtpConnection connection;
  Start(connection, "198.51.100.20");
  // The forged field is gone from the kept file and kField stands on top of the body, while the
  // verdicts also reach the connection and the log line.
  EXPECT_EQ(Data(connection, kForged + kBody), "250 Message received: m1@mail.zelko.test\r\n");
  EXPECT_EQ(Received(), kField + kBody);
  EXPECT_EQ(connection.authVerdicts, "spf:pass,dkim:none,dmarc:pass");
  EXPECT_NE(Log().find("auth=spf:pass,dkim:none,dmarc:pass"), std::string::npos) << Log();
}

TEST_F(InboundGateTest, ADmarcRejectKeepsNothing) {
  SmtpConnection connection;
  Start(connection, "198.51.100.66");
  EXPECT_EQ(Data(connection, kBody), "550 DMARC policy of bank.test rejects this message\r\n");
  EXPECT_FALSE(std::filesystem::exists(temp() / "received"));
  EXPECT_EQ(StateOf(connection), SessionState::Ready);
  EXPECT_TRUE(connection.recipients.empty());
  EXPECT_NE(Log().find("refused client=198.51.100.66 helo=client.test state=\"recipients known\" "
                       "from=<x@bank.test> auth=spf:fail,dkim:none,dmarc:fail "
                       "reply=\"550 DMARC policy of bank.test rejects this message\""),
            std::string::npos)
      << Log();
  // Quarantine is delivered, with its verdict.
  m_dns->txt["_dmarc.bank.test"] = {"v=DMARC1; p=quarantine"};
  // The same failing client under p=quarantine gets a 250, and the kept message starts with a
  // field carrying the fail verdicts.
  SmtpConnection again;
  Start(again, "198.51.100.66");
  EXPECT_EQ(Data(again, kBody), "250 Message received: m1@mail.zelko.test\r\n");
  EXPECT_TRUE(
      Received().starts_with("Authentication-Results: mail.zelko.test; spf=fail smtp.mailfrom=bank.test; "
                             "dkim=none; dmarc=fail header.from=bank.test\r\n"))
      << Received();
}

TEST_F(InboundGateTest, ChecksOffStillRemoveForgeries) {
  // With checks off, no verdicts and no field are expected, yet the forged field is still removed
  // from the kept file.
  m_context->limits.inboundChecks = false;
  SmtpConnection connection;
  Start(connection, "198.51.100.66");
  EXPECT_EQ(Data(connection, kForged + kBody), "250 Message received: m1@mail.zelko.test\r\n");
  EXPECT_EQ(Received(), kBody);
  EXPECT_EQ(connection.authVerdicts, "");
}

TEST_F(InboundGateTest, TrustedClientsAreNotChecked) {
  SmtpConnection connection;
  // The loopback address is listed in bl.test, yet no DNS question at all is expected for it, and
  // the forged field stays in the kept message.
  m_dns->a["1.0.0.127.bl.test"] = {"127.0.0.2"};
  EXPECT_EQ(Start(connection, "127.0.0.1"), "250 bob@zelko.test\r\n");
  EXPECT_EQ(Data(connection, kForged + kBody), "250 Message received: m1@mail.zelko.test\r\n");
  EXPECT_EQ(Received(), kForged + kBody);
  EXPECT_TRUE(m_dns->asked.empty());
}

}  // namespace
}  // namespace zelko::mail
