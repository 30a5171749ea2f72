// STARTTLS through the running server: clients on threads of their own
// take the whole dialogue over TLS while the certificate is made again
// beside them, so the reload and the sessions run at the same time.
#include <thread>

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
      std::string ehlo;
      while (!ehlo.ends_with("250 STARTTLS\r\n") && ehlo.size() < 200) ehlo += client.ReadLine();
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

}  // namespace
}  // namespace zelko::mail::server_test
