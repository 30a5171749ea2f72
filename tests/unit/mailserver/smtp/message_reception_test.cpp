// ReceiveMessage over a socket pair: file name and content, end-of-data
// detection, lost clients, and the local failures after the 354 reply, in
// which the rest of the data is read and dropped.
#include "mailserver/smtp/message_reception.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "mailserver/context/mail_context.h"
#include "mailserver/smtp/socket_io.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

class ReceiveMessageTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    if (m_writer.joinable()) m_writer.join();
    m_conn = std::make_unique<SmtpConnection>();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    m_conn->socket.Reset(pair[0]);
    m_client.Reset(pair[1]);
    m_conn->context = BuildMailContext(temp().string(), HostIdentity{"host.test", {}}, nullptr, {}, m_clock);
    m_conn->recipients.push_back("r@d.test");
    m_conn->state = SessionState::RecipientsKnown;
  }

  // Sends `data` from the client side on a thread of its own (large data
  // would fill the socket buffer); then closes the client when asked.
  void Send(std::string data, bool closeAfter = false) {
    m_writer = std::thread([this, data = std::move(data), closeAfter] {
      ASSERT_TRUE(SendAll(m_client.get(), data));
      if (closeAfter) ::shutdown(m_client.get(), SHUT_WR);
    });
  }

  DataOutcome Receive(const ReceptionHooks& hooks = {}) {
    DataOutcome result = ReceiveMessage(*m_conn, hooks);
    if (m_writer.joinable()) m_writer.join();
    return result;
  }

  std::string ClientReceived() {
    std::string all;
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(m_client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) all.append(buffer, n);
    return all;
  }

  bool NothingLeftUnread() {
    char c;
    return ::recv(m_conn->socket.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  ManualClock m_clock{1700000000};
  ScopedStampSources m_sources{StampSources{[] { return 1234L; }, [] { return 1234L; }, [] { return 41; }}};
  std::unique_ptr<SmtpConnection> m_conn;
  UniqueFd m_client;
  std::thread m_writer;
};

TEST_F(ReceiveMessageTest, StoresTheDataByteForByte) {
  // A doubled dot stays doubled; nothing is added.
  const std::string data = "Subject: x\r\n\r\n..two dots\r\n.x\r\n\r\n.\r\n";
  Send(data);
  ASSERT_EQ(Receive(), DataOutcome::Received);
  EXPECT_EQ(ClientReceived(), reply::kDataStart);
  EXPECT_EQ(m_conn->receivedFile, temp().string() + "/tmp/1234ul7s80.16i41");
  EXPECT_EQ(m_conn->messageId, "1234ul7s80.16i41@host.test");
  EXPECT_EQ(test::ReadFile(m_conn->receivedFile), data);
  EXPECT_EQ(m_conn->messageSize, static_cast<std::int32_t>(data.size()));
  EXPECT_TRUE(NothingLeftUnread());
}

TEST_F(ReceiveMessageTest, CreatesAMissingReceiveFolder) {
  ASSERT_FALSE(std::filesystem::exists(temp() / "tmp"));
  Send("x\r\n.\r\n");
  ASSERT_EQ(Receive(), DataOutcome::Received);
  EXPECT_TRUE(std::filesystem::is_regular_file(m_conn->receivedFile));
}

TEST_F(ReceiveMessageTest, LargeMessageWithoutSizeIsReceivedInFull) {
  std::string data;
  while (data.size() <= 3145728) data += std::string(998, 'a') + "\r\n";
  data += ".\r\n";
  Send(data);
  ASSERT_EQ(Receive(), DataOutcome::Received);
  EXPECT_EQ(std::filesystem::file_size(m_conn->receivedFile), data.size());
  EXPECT_EQ(m_conn->messageSize, static_cast<std::int32_t>(data.size()));
}

TEST_F(ReceiveMessageTest, ClientLostDuringDataLeavesThePartialFile) {
  struct Case {
    const char* name;
    std::string data;
  };
  // An empty message is three bytes and never complete.
  const Case cases[] = {{"empty message", ".\r\n"}, {"nothing", ""}, {"no end", "x\r\n.\n"}};
  for (const Case& c : cases) {
    SetUp();
    Send(c.data, true);
    EXPECT_EQ(Receive(), DataOutcome::Failed) << c.name;
    EXPECT_TRUE(m_conn->connectionLost) << c.name;
    EXPECT_TRUE(m_conn->recipients.empty()) << c.name;
    EXPECT_EQ(test::ReadFile(m_conn->receivedFile), c.data) << c.name;
  }
}

TEST_F(ReceiveMessageTest, ClientGoneBeforeTheIntermediateReply) {
  m_client.Reset();
  EXPECT_EQ(Receive(), DataOutcome::Failed);
  EXPECT_TRUE(m_conn->connectionLost);
  EXPECT_TRUE(m_conn->recipients.empty());
  EXPECT_TRUE(m_conn->receivedFile.empty());
}

TEST_F(ReceiveMessageTest, LocalFailuresDrainTheDataAndKeepTheConnection) {
  std::string big;
  for (int i = 0; i < 400; ++i) big += "QUIT\r\nRSET\r\nline of the body\r\n";
  big += ".\r\n";
  struct Case {
    const char* name;
    std::string data;
    std::function<FilePtr(const std::string&)> open;
    bool clockFails = false;
  };
  auto full = [](const std::string&) { return FilePtr(std::fopen("/dev/full", "w+b")); };
  auto none = [](const std::string&) { return FilePtr(); };
  const Case cases[] = {
      {"write fails mid-message", big, full},
      {"write fails when flushed", "short\r\n.\r\n", full},
      {"file cannot be opened", big, none},
      {"no unique name", big, nullptr, true},
  };
  for (const Case& c : cases) {
    SetUp();
    m_clock.SetReadable(!c.clockFails);
    Send(c.data);
    EXPECT_EQ(Receive(ReceptionHooks{c.open}), DataOutcome::Failed) << c.name;
    EXPECT_FALSE(m_conn->connectionLost) << c.name;
    EXPECT_TRUE(NothingLeftUnread()) << c.name;
    EXPECT_EQ(m_conn->recipients.size(), 1u) << c.name;
    m_clock.SetReadable(true);
  }
}

// The data ends at its first end-of-data sequence: what the client sent
// behind it in the same piece (a second message, pipelined commands) is
// neither stored nor taken as commands.
TEST_F(ReceiveMessageTest, TheDataEndsAtTheFirstEndOfData) {
  const std::string message = "Subject: x\r\n\r\nbody\r\n.\r\n";
  Send(message + "MAIL FROM:<x@y.test>\r\nRCPT TO:<v@remote.test>\r\nDATA\r\nforged\r\n.\r\nQUIT\r\n");
  ASSERT_EQ(Receive(), DataOutcome::Received);
  EXPECT_EQ(test::ReadFile(m_conn->receivedFile), message);
  EXPECT_EQ(m_conn->messageSize, static_cast<std::int32_t>(message.size()));
  EXPECT_TRUE(NothingLeftUnread());
}

// A bare LF or CR anywhere before the end: the whole message is read, then
// refused, and its file removed.
TEST_F(ReceiveMessageTest, BareLineEndsAreRefusedAndNothingIsKept) {
  const std::string cases[] = {
      "a\r\nb\n.\nMAIL FROM:<x@y.test>\r\n\r\n.\r\n",
      "a\r\nb\n.\r\nMAIL FROM:<x@y.test>\r\n\r\n.\r\n",
      "a\r\nb\r\n.\nMAIL FROM:<x@y.test>\r\n\r\n.\r\n",
      "a\rb\r\n.\r\n",
      "\n\r\n.\r\n",
  };
  for (const std::string& data : cases) {
    SetUp();
    Send(data);
    EXPECT_EQ(Receive(), DataOutcome::Refused) << data;
    EXPECT_FALSE(std::filesystem::exists(m_conn->receivedFile)) << data;
    EXPECT_FALSE(m_conn->connectionLost);
    EXPECT_TRUE(NothingLeftUnread()) << data;
  }
}

}  // namespace
}  // namespace zelko::mail
