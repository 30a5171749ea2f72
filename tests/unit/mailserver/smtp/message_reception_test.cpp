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
    m_conn->recipients.push_back(Recipient{"r@d.test", {"r", "d.test"}, RecipientClass::Remote, {}});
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

// The CR LF that ended the DATA line starts the data: "." CR LF at once is
// an empty message, and the client hears its reply without waiting.
TEST_F(ReceiveMessageTest, AnEmptyMessageEndsAtOnce) {
  Send(".\r\nQUIT\r\n");
  ASSERT_EQ(Receive(), DataOutcome::Received);
  EXPECT_EQ(test::ReadFile(m_conn->receivedFile), ".\r\n");
  EXPECT_TRUE(NothingLeftUnread());
}

// A message larger than the limit is read to its end and refused; writing
// stopped at the limit and nothing is kept. SIZE= is not needed for it.
TEST_F(ReceiveMessageTest, TheSizeLimitHoldsWhileTheDataComes) {
  auto lines = [](std::size_t bytes) {  // `bytes` of message in lines of at most 1000, then the end
    std::string data;
    while (data.size() + 1000 <= bytes) data += std::string(998, 'a') + "\r\n";
    if (data.size() < bytes) data += std::string(bytes - data.size() - 2, 'b') + "\r\n";
    return data + ".\r\n";
  };
  struct Case {
    std::int64_t limit;
    std::size_t bytes;
    DataOutcome outcome;
  };
  const Case cases[] = {
      {3145728, 3145728, DataOutcome::Received}, {3145728, 3145729, DataOutcome::TooLarge},
      {3145728, 5 << 20, DataOutcome::TooLarge}, {100, 100, DataOutcome::Received},
      {100, 101, DataOutcome::TooLarge},
  };
  for (const Case& c : cases) {
    SetUp();
    MailLimits limits;
    limits.maxMessageSize = c.limit;
    m_conn->context = BuildMailContext(temp().string(), HostIdentity{"host.test", {}}, nullptr, limits, m_clock);
    Send(lines(c.bytes) + "QUIT\r\n");
    EXPECT_EQ(Receive(), c.outcome) << c.bytes;
    EXPECT_EQ(std::filesystem::exists(m_conn->receivedFile), c.outcome == DataOutcome::Received) << c.bytes;
    EXPECT_FALSE(m_conn->connectionLost);
    EXPECT_TRUE(NothingLeftUnread()) << c.bytes;
  }
}

// The limit counts the message, not its transfer form (RFC 1870): the dot
// that stuffs a line beginning with "." is not part of it.
TEST_F(ReceiveMessageTest, TheSizeLimitCountsTheMessageWithoutStuffingDots) {
  // 100 bytes of message: ten lines ".2345678\r\n", each sent stuffed.
  std::string stuffed;
  for (int i = 0; i < 10; ++i) stuffed += "..2345678\r\n";
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string data;
    DataOutcome outcome;
  };
  const Case cases[] = {
      {"exactly at the limit", 100, stuffed + ".\r\n", DataOutcome::Received},
      {"one byte over", 99, stuffed + ".\r\n", DataOutcome::TooLarge},
      {"a first line of one dot", 3, "..\r\n.\r\n", DataOutcome::Received},
      {"a dot inside a line counts", 4, "a.b\r\n.\r\n", DataOutcome::TooLarge},
  };
  for (const Case& c : cases) {
    SetUp();
    MailLimits limits;
    limits.maxMessageSize = c.limit;
    m_conn->context = BuildMailContext(temp().string(), HostIdentity{"host.test", {}}, nullptr, limits, m_clock);
    Send(c.data + "QUIT\r\n");
    EXPECT_EQ(Receive(), c.outcome) << c.name;
    if (c.outcome == DataOutcome::Received) {
      EXPECT_EQ(test::ReadFile(m_conn->receivedFile), c.data) << c.name;  // stored as it came
    }
    EXPECT_TRUE(NothingLeftUnread()) << c.name;
  }
}

// More than 50 "Received:" lines in the header is a loop; the same text in
// the body, or folded into another field, counts for nothing.
TEST_F(ReceiveMessageTest, MoreThanFiftyHopsAreRefused) {
  auto message = [](int hops, const char* field = "Received: from a by b\r\n", const char* body = "") {
    std::string data;
    for (int i = 0; i < hops; ++i) data += field;
    return data + "Subject: x\r\n\r\n" + body + "body\r\n.\r\n";
  };
  std::string bodyHops;
  for (int i = 0; i < 60; ++i) bodyHops += "Received: in the body\r\n";
  struct Case {
    const char* name;
    std::string data;
    DataOutcome outcome;
  };
  const Case cases[] = {
      {"50", message(50), DataOutcome::Received},
      {"51", message(51), DataOutcome::TooManyHops},
      {"51 in any case", message(51, "rECEIVED:x\r\n"), DataOutcome::TooManyHops},
      {"60 in the body", message(1, "Received: x\r\n", bodyHops.c_str()), DataOutcome::Received},
      {"60 folded", message(60, " Received: x\r\n"), DataOutcome::Received},
  };
  for (const Case& c : cases) {
    SetUp();
    Send(c.data);
    EXPECT_EQ(Receive(), c.outcome) << c.name;
    EXPECT_EQ(std::filesystem::exists(m_conn->receivedFile), c.outcome == DataOutcome::Received) << c.name;
  }
}

TEST_F(ReceiveMessageTest, ClientLostDuringDataRemovesThePartialFile) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {{"nothing", ""}, {"no end", "x\r\n.\n"}, {"a megabyte", std::string(1 << 20, 'x')}};
  for (const Case& c : cases) {
    SetUp();
    Send(c.data, true);
    EXPECT_EQ(Receive(), DataOutcome::Failed) << c.name;
    EXPECT_TRUE(m_conn->connectionLost) << c.name;
    EXPECT_TRUE(m_conn->recipients.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(m_conn->receivedFile)) << c.name;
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
    EXPECT_TRUE(m_conn->receivedFile.empty() || !std::filesystem::exists(m_conn->receivedFile)) << c.name;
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
    EXPECT_EQ(Receive(), DataOutcome::BareLineEnd) << data;
    EXPECT_FALSE(std::filesystem::exists(m_conn->receivedFile)) << data;
    EXPECT_FALSE(m_conn->connectionLost);
    EXPECT_TRUE(NothingLeftUnread()) << data;
  }
}

}  // namespace
}  // namespace zelko::mail
