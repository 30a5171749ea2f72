// ReceiveMessage over a socket pair: file name and content, end-of-data
// detection, lost clients, and the local failures after the 354 reply, in
// which the rest of the data is read and dropped.
#include "mailserver/smtp/message_reception.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "mailserver/context/mail_context.h"
#include "mailserver/spool/stamps.h"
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
    m_conn->context = BuildMailContext(temp().string(), HostIdentity{"host.test", {}});
    AppendRecipient(*m_conn, "r@d.test");
    m_conn->recipientsGiven = true;
  }

  // Sends `data` from the client side on a thread of its own (large data
  // would fill the socket buffer); then closes the client when asked.
  void Send(std::string data, bool closeAfter = false) {
    m_writer = std::thread([this, data = std::move(data), closeAfter] {
      ASSERT_TRUE(SendAll(m_client.get(), data));
      if (closeAfter) ::shutdown(m_client.get(), SHUT_WR);
    });
  }

  bool Receive(const ReceptionHooks& hooks = {}) {
    bool result = ReceiveMessage(m_lineBuffer, *m_conn, hooks);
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
  ScopedClock m_scopedClock{m_clock};
  ScopedStampSources m_sources{StampSources{[] { return 1234L; }, [] { return 1234L; }, [] { return 41; }}};
  std::unique_ptr<SmtpConnection> m_conn;
  UniqueFd m_client;
  LineBuffer m_lineBuffer;
  std::thread m_writer;
};

TEST_F(ReceiveMessageTest, StoresTheDataByteForByte) {
  // Doubled dot, bare LF and bare CR stay as they are; nothing is added.
  const std::string data = "Subject: x\r\n\r\n..two dots\r\nbare\nlf and bare\rcr\r\n.\r\n";
  Send(data);
  ASSERT_TRUE(Receive());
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
  ASSERT_TRUE(Receive());
  EXPECT_TRUE(std::filesystem::is_regular_file(m_conn->receivedFile));
}

TEST_F(ReceiveMessageTest, LargeMessageWithoutSizeIsReceivedInFull) {
  std::string data;
  while (data.size() <= 3145728) data += std::string(998, 'a') + "\r\n";
  data += ".\r\n";
  Send(data);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(std::filesystem::file_size(m_conn->receivedFile), data.size());
  EXPECT_EQ(m_conn->messageSize, static_cast<std::int32_t>(data.size()));
}

TEST_F(ReceiveMessageTest, ClientLostDuringDataLeavesThePartialFile) {
  struct Case {
    const char* name;
    std::string data;
  };
  // An empty message is three bytes and never complete; QUIT in the same
  // packet as the end sequence hides it.
  const Case cases[] = {{"empty message", ".\r\n"}, {"quit after the end", "x\r\n.\r\nQUIT\r\n"}, {"nothing", ""}};
  for (const Case& c : cases) {
    SetUp();
    Send(c.data, true);
    EXPECT_FALSE(Receive()) << c.name;
    EXPECT_TRUE(m_conn->connectionLost) << c.name;
    EXPECT_EQ(m_conn->firstRecipient, nullptr) << c.name;
    EXPECT_EQ(test::ReadFile(m_conn->receivedFile), c.data) << c.name;
  }
}

TEST_F(ReceiveMessageTest, ClientGoneBeforeTheIntermediateReply) {
  m_client.Reset();
  EXPECT_FALSE(Receive());
  EXPECT_TRUE(m_conn->connectionLost);
  EXPECT_EQ(m_conn->firstRecipient, nullptr);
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
    EXPECT_FALSE(Receive(ReceptionHooks{c.open})) << c.name;
    EXPECT_FALSE(m_conn->connectionLost) << c.name;
    EXPECT_TRUE(NothingLeftUnread()) << c.name;
    EXPECT_EQ(m_conn->Recipients().size(), 1u) << c.name;
    m_clock.SetReadable(true);
  }
}

TEST(EndOfDataScannerTest, FindsTheSequenceAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    bool atEnd;
  };
  const Case cases[] = {
      {{"x\r\n.\r\n"}, true},          {{"x\r\n.", "\r\n"}, true}, {{"x\r", "\n", ".", "\r", "\n"}, true},
      {{"\r\n.\r\n"}, true},           {{".\r\n"}, false},         {{"x\r\n.\r\nQUIT\r\n"}, false},
      {{"x\r\n.\r\n", "more"}, false}, {{"x\n.\n"}, false},
  };
  for (const Case& c : cases) {
    EndOfDataScanner scanner;
    for (const auto& piece : c.pieces) scanner.Feed(piece);
    EXPECT_EQ(scanner.AtEnd(), c.atEnd) << ::testing::PrintToString(c.pieces);
  }
}

}  // namespace
}  // namespace zelko::mail
