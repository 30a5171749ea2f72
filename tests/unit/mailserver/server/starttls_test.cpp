// STARTTLS through the running server: clients on threads of their own
// take the whole dialogue over TLS while the certificate is made again
// beside them, so the reload and the sessions run at the same time; and
// connection after connection is offered STARTTLS while renewals go on.
#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "mail_server_fixture.h"
#include "mailserver/tls/tls_files.h"
#include "mailserver/tls/tls_setup.h"

namespace zelko::mail::server_test {
namespace {

// One reply over the session: up to the line that has a blank after its
// code.
std::string ReadReply(TlsSession& session) {
  std::string reply;
  char buffer[512];
  for (;;) {
    std::size_t start = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    start = start == std::string::npos ? 0 : start + 1;
    if (reply.size() >= 2 && reply.ends_with("\r\n") && reply.size() - start > 3 && reply[start + 3] == ' ')
      return reply;
    ssize_t got = session.ReceiveWithin(buffer, sizeof buffer, 5000ms);
    if (got <= 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

// The lines of an EHLO reply in clear text, up to its last line (or what
// came before the connection ended or went quiet).
std::string ReadEhloReply(test::TcpClient& client) {
  std::string reply;
  for (std::string line; reply.size() < 200 && (line = client.ReadLine()).size() >= 4;) {
    reply += line;
    if (line[3] == ' ') break;
  }
  return reply;
}

TEST_F(MailServerTest, WholeDialoguesOverTlsWhileTheCertificateChanges) {
  ASSERT_EQ(MakeSelfSignedTls(temp().string(), "host.test"), "");
  StartServer(Routed());
  constexpr int kClients = 4;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int number = 0; number < kClients; ++number) {
    clients.emplace_back([this, number, &failures] {
      std::string& failure = failures[static_cast<std::size_t>(number)];
      test::TcpClient client("127.0.0.1", m_server->port());
      client.ReadLine();
      client.Send("EHLO c\r\n");
      std::string ehlo = ReadEhloReply(client);
      if (!ehlo.ends_with("250 STARTTLS\r\n")) {
        failure = "EHLO -> " + ehlo;
        return;
      }
      if (client.Send("STARTTLS\r\n") && client.ReadLine() != reply::kReadyToStartTls) {
        failure = "no 220 to STARTTLS";
        return;
      }
      std::unique_ptr<TlsSession> session = TlsSession::Connect(MakeClientContext(), client.fd(), "", 5000ms);
      if (!session) {
        failure = "handshake failed";
        return;
      }
      const std::string to = "r" + std::to_string(number) + "@d.test";
      const std::pair<std::string, std::string> steps[] = {
          {"EHLO c\r\n", "250-hello\r\n250 SIZE 3145728\r\n"},
          {"MAIL FROM:<a@b.test>\r\n", "250 a@b.test....Sender OK\r\n"},
          {"RCPT TO:<" + to + ">\r\n", "250 " + to + "\r\n"},
          {"DATA\r\n", reply::kDataStart},
          {"Subject: tls\r\n\r\nover TLS\r\n.\r\n", "250 Message received: "},
          {"QUIT\r\n", reply::kGoodbye},
      };
      for (const auto& [command, wanted] : steps) {
        std::string reply = session->SendAll(command, 5000ms) ? ReadReply(*session) : std::string();
        if (!reply.starts_with(wanted)) {
          failure = command + " -> " + reply;
          return;
        }
        if (command == "QUIT\r\n") m_routed->ReplyRead();
      }
    });
  }
  // A renewal while the clients talk: a handshake takes the old files or
  // the new ones, whole.
  EXPECT_EQ(MakeSelfSignedTls(temp().string(), "host.test"), "");
  for (std::thread& client : clients) client.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  std::vector<RoutedMessage> messages = m_routed->Messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kClients));
  for (const RoutedMessage& message : messages) EXPECT_EQ(message.content, "Subject: tls\r\n\r\nover TLS\r\n.\r\n");
  const std::string log = test::ReadFile(temp() / "zelkomail.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(" received .* tls=TLSv1\\.3/TLS_[A-Z0-9_]+\n"))) << log;
}

// A renewal never turns TLS off, not for a moment: 200 connections in a
// row, while the operator's command replaces the pair again and again and
// a thread keeps a processor busy, are each offered STARTTLS and complete
// the handshake.
TEST_F(MailServerTest, StartTlsIsOfferedThroughEveryRenewal) {
  constexpr int kConnections = 200;
  std::string sources[2];
  for (int i = 0; i < 2; ++i) {
    sources[i] = (temp() / ("pair" + std::to_string(i))).string();
    std::filesystem::create_directory(sources[i]);
    ASSERT_EQ(MakeSelfSignedTls(sources[i], "host" + std::to_string(i) + ".test"), "");
  }
  ASSERT_EQ(InstallTls(temp().string(), sources[0] + "/mail_tls.crt", sources[0] + "/mail_tls.key"), "");
  MailLimits limits;
  limits.pacing = Pacing::Off();  // the deliberate waits would only lengthen the run
  StartServer(Routed(), limits);
  std::atomic<bool> done{false};
  std::atomic<int> renewals{0};
  std::vector<std::thread> helpers;
  helpers.emplace_back([&done] {
    volatile unsigned long spin = 0;
    while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
  });
  helpers.emplace_back([&] {
    for (int i = 1; !done.load(); ++i) {
      const std::string& source = sources[i % 2];
      if (InstallTls(temp().string(), source + "/mail_tls.crt", source + "/mail_tls.key") == "") renewals++;
    }
  });
  std::string failure;
  for (int number = 0; number < kConnections && failure.empty(); ++number) {
    test::TcpClient client("127.0.0.1", m_server->port());
    client.ReadLine();
    client.Send("EHLO c\r\n");
    const std::string ehlo = ReadEhloReply(client);
    if (!ehlo.ends_with("250 STARTTLS\r\n")) {
      failure = "connection " + std::to_string(number) + ": EHLO -> " + ehlo;
    } else if (!client.Send("STARTTLS\r\n") || client.ReadLine() != reply::kReadyToStartTls) {
      failure = "connection " + std::to_string(number) + ": no 220 to STARTTLS";
    } else if (std::unique_ptr<TlsSession> session =
                   TlsSession::Connect(MakeClientContext(), client.fd(), "", 5000ms)) {
      session->SendAll("QUIT\r\n", 5000ms);
      ReadReply(*session);
    } else {
      failure = "connection " + std::to_string(number) + ": handshake failed";
    }
  }
  done = true;
  for (std::thread& helper : helpers) helper.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(renewals.load(), 1) << "the pair was hardly replaced";
}

// The delivery side keeps each exchanger's last session: the next
// connection to it resumes it (no full handshake), until a handshake with
// that exchanger fails.
TEST_F(MailServerTest, AClientResumesTheLastSessionWithAnExchanger) {
  ASSERT_EQ(MakeSelfSignedTls(temp().string(), "host.test"), "");
  StartServer(Routed());
  TlsSetup client(temp().string());
  const std::uint32_t exchanger = inet_addr("127.0.0.1");
  // One connection: STARTTLS, a reply over TLS (which brings the ticket),
  // QUIT; whether it resumed.
  auto connect = [&](bool endsCleanly) -> std::optional<bool> {
    test::TcpClient tcp("127.0.0.1", m_server->port());
    tcp.ReadLine();
    tcp.Send("EHLO c\r\n");
    if (!ReadEhloReply(tcp).ends_with("250 STARTTLS\r\n") || !tcp.Send("STARTTLS\r\n") ||
        tcp.ReadLine() != reply::kReadyToStartTls)
      return std::nullopt;
    std::unique_ptr<TlsSession> session =
        TlsSession::Connect(client.ClientContext(), tcp.fd(), "", 5000ms, client.ClientSession(exchanger));
    if (!session || !session->SendAll("EHLO c\r\n", 5000ms) || !ReadReply(*session).starts_with("250")) {
      return std::nullopt;
    }
    client.KeepClientSession(exchanger, session->ResumableSession());
    session->SendAll("QUIT\r\n", 5000ms);
    ReadReply(*session);
    // The delivery's connections end with close_notify; a session cut off
    // is not to be resumed (OpenSSL marks it so).
    if (endsCleanly) session->Close();
    return session->resumed();
  };
  struct Step {
    const char* what;
    bool failedBefore;  // a handshake with the exchanger failed just before
    bool resumed;
    bool endsCleanly = true;
  };
  const Step steps[] = {
      {"the first connection", false, false},     // a full handshake
      {"the next one", false, true},              // resumes the first's
      {"and the next", false, true},              // the second's, kept in its place
      {"after a failed handshake", true, false},  // the session was dropped
      {"the one after it", false, true, false},   // and is cut off
      {"after one cut off", false, false},
  };
  for (const Step& step : steps) {
    if (step.failedBefore) client.NoteFailedHandshake(exchanger, 1000);
    EXPECT_EQ(client.ClientSession(exchanger) != nullptr, step.resumed) << step.what;
    EXPECT_EQ(connect(step.endsCleanly), std::optional<bool>(step.resumed)) << step.what;
  }
  EXPECT_EQ(client.ClientSession(inet_addr("127.0.0.2")), nullptr);  // kept by address
}

}  // namespace
}  // namespace zelko::mail::server_test
