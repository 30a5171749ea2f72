// The dialogue over TCP with the server in this process: commands split or
// joined over receives, the data's end, routing before the reply, long
// paths, odd bytes and a large message.
#include <sstream>

#include "mailserver/text/stamps.h"
#include "tests/support/local_date.h"
#include "tests/unit/mailserver/server/mail_server_fixture.h"

namespace zelko::mail::server_test {
namespace {

TEST_F(MailServerTest, WholeDialogueOverTcp) {
  StartServer(Routed());
  test::TcpClient client("127.0.0.1", m_server->port());
  std::string greeting = client.ReadLine();
  EXPECT_TRUE(std::regex_match(greeting, std::regex("220 " + m_server->context()->host.hostName +
                                                    " ESMTP server \\(Zelko Mail Server 1\\.0\\) ready "
                                                    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d{1,2} [A-Z][a-z]{2} \\d{4} "
                                                    "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4} \\(.+\\)\r\n")))
      << greeting;
  EXPECT_EQ(Say(client, "HELO client.test\r\n"), "250 client.test Hello [127.0.0.1]\r\n");
  for (std::size_t message = 0; message < 2; ++message) {
    const std::string sender = "a" + std::to_string(message) + "@b.test";
    EXPECT_EQ(Say(client, "MAIL FROM:<" + sender + ">\r\n"), "250 " + sender + "....Sender OK\r\n");
    EXPECT_EQ(Say(client, "RCPT TO:<second@d.test>\r\n"), "250 second@d.test\r\n");
    EXPECT_EQ(Say(client, "RCPT TO:<first@d.test>\r\n"), "250 first@d.test\r\n");
    EXPECT_EQ(Say(client, "DATA\r\n"), reply::kDataStart);
    const std::string data = "Subject: " + std::to_string(message) + "\r\n\r\n..dot\r\n.\r\n";
    std::string reply = Say(client, data);
    m_routed->ReplyRead();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reply, match,
                                 std::regex("250 Message received: ((\\d+)[0-9a-v]+\\.[0-9a-v]+\\d+)@" +
                                            m_server->context()->host.hostName + "\r\n")))
        << reply;
    // The next command is read only after routing has returned.
    EXPECT_EQ(Say(client, "MAIL FROM:<x@y.test>\r\n"), reply::kSenderAlreadySpecified);
    std::vector<RoutedMessage> routed = m_routed->Messages();
    ASSERT_EQ(routed.size(), message + 1);
    EXPECT_EQ(routed[message].sender, sender);
    EXPECT_EQ(routed[message].recipients, (std::vector<std::string>{"second@d.test", "first@d.test"}));
    EXPECT_EQ(routed[message].receivedFile, (temp() / "tmp" / match[1].str()).string());
    EXPECT_EQ(routed[message].content, data);
    EXPECT_TRUE(routed[message].beforeReply);
    EXPECT_EQ(Say(client, "NOOP\r\n"), reply::kOk);
    EXPECT_EQ(Say(client, "RSET\r\n"), reply::kResetting);
  }
  EXPECT_EQ(Say(client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client.WaitClosed(2000));
  EXPECT_EQ(m_routed->Messages().size(), 2u);
}

// The greeting's date, the received file's name and the mail log's dates
// all come from the clock the server was started with.
TEST_F(MailServerTest, TheServersOwnClockDatesWhatItWrites) {
  test::ScopedTimeZone zone("UTC");
  const std::time_t start = test::UtcTimestamp(2000, 3, 5, 7, 8, 9);
  m_clock.Set(start);
  StartServer(Routed(), {}, m_clock);
  test::TcpClient client("127.0.0.1", m_server->port());
  EXPECT_EQ(client.ReadLine(),
            "220 " + m_server->context()->host.hostName +
                " ESMTP server (Zelko Mail Server 1.0) ready Sun, 5 Mar 2000 07:08:09 +0000 (UTC)\r\n");
  StartTransaction(client);
  EXPECT_EQ(Say(client, "body\r\n.\r\n").substr(0, 4), "250 ");
  m_routed->ReplyRead();
  std::vector<RoutedMessage> routed = m_routed->Messages();
  ASSERT_EQ(routed.size(), 1u);
  const std::string name = std::filesystem::path(routed[0].receivedFile).filename().string();
  EXPECT_NE(name.find(ToBase32(static_cast<unsigned long>(start - 0x28000000)) + "."), std::string::npos) << name;
  std::istringstream log(test::ReadFile(temp() / kMailLogName));
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines)
    EXPECT_EQ(line.substr(0, 26), "2000-03-05 07:08:09 +0000 ") << line;
  EXPECT_GT(lines, 0);
}

TEST_F(MailServerTest, RoutingRunsOnceForEachCompletedMessageOnly) {
  ConnectionSettings settings = Routed();
  auto opens = std::make_shared<std::atomic<int>>(0);
  settings.reception.openFile = [opens](const std::string& path) {
    // The first reception fails in its write, the later ones work.
    return ++*opens == 1 ? FilePtr(std::fopen("/dev/full", "w+b")) : OpenFile(path, "w+b");
  };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  EXPECT_EQ(Say(*client, "body\r\n.\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_TRUE(m_routed->Messages().empty()) << "after a failed DATA";
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);
  EXPECT_EQ(Say(*client, "body\r\n.\r\n").substr(0, 22), "250 Message received: ");
  m_routed->ReplyRead();
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kAlreadyReceived);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "RCPT TO:<late@d.test>\r\n"), "250 late@d.test\r\n");
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client->WaitClosed(2000));
  std::vector<RoutedMessage> routed = m_routed->Messages();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].content, "body\r\n.\r\n");
  EXPECT_EQ(routed[0].recipients, std::vector<std::string>{"r@d.test"});
  EXPECT_TRUE(routed[0].beforeReply);
}

TEST_F(MailServerTest, CommandLongerThanOneReceiveIsAnsweredOnce) {
  StartServer();
  auto client = Connect();
  const std::string name(300, 'n');
  // One packet of 307 bytes: two receives of at most 259 bytes.
  EXPECT_EQ(Say(*client, "HELO " + name + "\r\n"), "250 " + name.substr(0, 200) + " Hello [127.0.0.1]\r\n");
  EXPECT_EQ(client->ReadLine(300), "");
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

TEST_F(MailServerTest, SplitCommandIsAnsweredOnceAndPipelinedCommandsAreLost) {
  StartServer();
  auto client = Connect();
  ASSERT_TRUE(client->Send("NO"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Say(*client, "OP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "NOOP\r\nQUIT\r\n"), reply::kOk);
  EXPECT_EQ(client->ReadLine(300), "");  // the QUIT was dropped with the command text
  EXPECT_FALSE(client->WaitClosed(100));
}

TEST_F(MailServerTest, EndOfDataSplitOverTwoPackets) {
  StartServer(Routed());
  auto client = Connect();
  StartTransaction(*client);
  ASSERT_TRUE(client->Send("body\r\n."));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Say(*client, "\r\n").substr(0, 22), "250 Message received: ");
  m_routed->ReplyRead();
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  ASSERT_EQ(m_routed->Messages().size(), 1u);
  EXPECT_EQ(m_routed->Messages()[0].content, "body\r\n.\r\n");
}

TEST_F(MailServerTest, EndlessCommandEndsOnlyItsConnection) {
  StartServer();
  auto endless = Connect();
  auto other = Connect();
  ASSERT_TRUE(endless->Send(std::string(70 * 1024, 'x')));
  EXPECT_TRUE(endless->WaitClosed(5000));
  EXPECT_EQ(Say(*other, "NOOP\r\n"), reply::kOk);
}

TEST_F(MailServerTest, WriteFailureDrainsTheBodyThenReplies451) {
  ConnectionSettings settings;
  settings.reception.openFile = [](const std::string&) { return FilePtr(std::fopen("/dev/full", "w+b")); };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  std::string body;
  for (int i = 0; i < 500; ++i) body += "QUIT\r\nMAIL FROM:<evil@x.test>\r\nbody line\r\n";
  EXPECT_EQ(Say(*client, body + ".\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);  // the transaction stays
}

// Routing that could not keep the message: the client hears 451 instead of
// "250", the transaction ends, and the connection goes on.
TEST_F(MailServerTest, AMessageThatRoutingCouldNotKeepIsRefused) {
  ConnectionSettings settings;
  settings.routeMail = [](const MailContext&, const ReceivedMail&) { return false; };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  EXPECT_EQ(Say(*client, "x\r\n.\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kNeedMailFromFirstData);
  StartTransaction(*client);
}

TEST_F(MailServerTest, RoutingGetsTheServersContext) {
  auto copies = std::make_shared<std::promise<const MailContext*>>();
  ConnectionSettings settings;
  settings.routeMail = [copies](const MailContext& context, const ReceivedMail&) {
    copies->set_value(&context);
    return true;
  };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  EXPECT_EQ(Say(*client, "x\r\n.\r\n").substr(0, 22), "250 Message received: ");
  EXPECT_EQ(copies->get_future().get(), m_server->context().get());
}

// A folder under `base` whose path is `length` characters long.
std::filesystem::path FolderOfLength(const std::filesystem::path& base, std::size_t length) {
  std::string path = base.string();
  while (path.size() < length) {
    std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
    if (part == 0) part = 1, path.pop_back();  // room for at least one character after the separator
    path += "/" + std::string(part, 'd');
  }
  return path;
}

std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

TEST_F(MailServerTest, LongStartFolderKeepsEveryMessage) {
  // Received-file paths of about 280 characters; each message its own file.
  const std::filesystem::path start = FolderOfLength(temp() / "start", 250);
  ASSERT_EQ(start.string().size(), 250u);
  std::filesystem::create_directories(start);
  ServerOptions options;
  options.port = 0;
  options.startFolder = start.string();
  options.sender = [](StopFlag&, const SenderInput&) {};  // the queue stays as routing left it
  m_server = std::make_unique<MailServer>(std::move(options));
  ASSERT_EQ(m_server->Start(), StartResult::Started);
  ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  auto client = Connect();
  EXPECT_EQ(Say(*client, "HELO client.test\r\n"), "250 client.test Hello [127.0.0.1]\r\n");
  for (int message = 0; message < 13; ++message) {
    EXPECT_EQ(Say(*client, "RSET\r\n"), reply::kResetting);
    EXPECT_EQ(Say(*client, "MAIL FROM:<a@b.test>\r\n"), "250 a@b.test....Sender OK\r\n");
    EXPECT_EQ(Say(*client, "RCPT TO:<r@d.test>\r\n"), "250 r@d.test\r\n");
    EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);
    EXPECT_EQ(Say(*client, "message " + std::to_string(message) + "\r\n.\r\n").substr(0, 22), "250 Message received: ");
  }
  // Routed to the remote recipient: a copy and a retry file each (a log
  // comes with its first line).
  EXPECT_TRUE(FilesUnder(start / "tmp").empty());
  std::set<std::string> contents;
  std::size_t copies = 0;
  for (const auto& file : FilesUnder(start / "s_spool")) {
    if (file.extension() == ".try" || file.extension() == ".log") continue;
    ++copies;
    contents.insert(test::ReadFile(file));
  }
  EXPECT_EQ(copies, 13u);
  EXPECT_EQ(contents.size(), 13u);
  std::size_t elsewhere = 0;
  for (const auto& file : FilesUnder(temp()))
    elsewhere += file.filename() == "mail_dns.inf" || file.filename() == kMailLogName ? 0 : 1;
  EXPECT_EQ(elsewhere, 13u * 2);  // nothing under another name (but the mail log)
}

TEST_F(MailServerTest, ReceivedFilePathTheSystemRefusesFailsWith451) {
  // The receive folder can just be made; a file name in it cannot.
  const std::filesystem::path start = FolderOfLength(temp() / "start", PATH_MAX - 8);
  std::filesystem::create_directories(start);
  ServerOptions options;
  options.port = 0;
  options.startFolder = start.string();
  m_server = std::make_unique<MailServer>(std::move(options));
  ASSERT_EQ(m_server->Start(), StartResult::Started);
  ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  ASSERT_TRUE(std::filesystem::is_directory(start / "tmp"));
  auto client = Connect();
  StartTransaction(*client);
  EXPECT_EQ(Say(*client, "body\r\n.\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_TRUE(FilesUnder(temp()).empty());
}

// NUL and 8-bit bytes in commands: each gets one reply line and the
// connection goes on.
TEST_F(MailServerTest, ZeroAndEightBitBytesInCommands) {
  StartServer(Routed());
  auto client = Connect();
  const std::pair<std::string, std::string> cases[] = {
      {std::string("HELO a\0b\r\n", 10), "250 a Hello [127.0.0.1]\r\n"},
      {"\x80\xff\xfe\r\n", reply::kUnrecognized},
      {std::string("\0\0\0\r\n", 5), reply::kUnrecognized},
      {"MAIL FROM:<\xe9t\xe9@b.test>\r\n", "250 \xe9t\xe9@b.test....Sender OK\r\n"},
      {std::string("RCPT TO:<\xff\0@d.test>\r\n", 20), reply::kInvalidAddress},
      {"RCPT TO:<a\x01"
       "b@d.test>\r\n",
       reply::kInvalidAddress},
      {"RCPT TO:<\xe9l\xe8ve@d.test>\r\n", "250 \xe9l\xe8ve@d.test\r\n"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(Say(*client, command), expected) << command;
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

// A 50 MB message without a SIZE announcement is received whole (the size
// limit is checked against SIZE= only); announced, it is refused at MAIL.
// Without SIZE= the limit holds while the data comes: 8 MiB are read to
// their end (no part becomes a command), refused, and nothing is kept.
TEST_F(MailServerTest, AMessageOverTheLimitIsReadToItsEndAndRefused) {
  StartServer(Routed());
  auto client = Connect();
  EXPECT_EQ(Say(*client, "HELO c\r\n"), "250 c Hello [127.0.0.1]\r\n");
  EXPECT_EQ(Say(*client, "MAIL FROM:<a@b.test> SIZE=52428800\r\n"), reply::kExceededStorage);
  EXPECT_EQ(Say(*client, "MAIL FROM:<a@b.test>\r\n"), "250 a@b.test....Sender OK\r\n");
  EXPECT_EQ(Say(*client, "RCPT TO:<r@d.test>\r\n"), "250 r@d.test\r\n");
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);
  std::string line(998, 'x');
  line += "\r\n";
  std::string body;
  body.reserve(8 * 1024 * 1024 + 16);
  while (body.size() < 8u * 1024 * 1024) body += line;
  ASSERT_TRUE(client->Send(body + ".\r\n"));
  EXPECT_EQ(client->ReadLine(60000), reply::kExceededStorage);
  EXPECT_TRUE(m_routed->Messages().empty());
  EXPECT_TRUE(ReceivedFiles().empty());
  EXPECT_EQ(Say(*client, "RCPT TO:<r@d.test>\r\n"), reply::kNeedMailFromFirst);  // the transaction ended
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
}

}  // namespace
}  // namespace zelko::mail::server_test
