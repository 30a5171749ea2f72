// Routing of received messages: which recipients are local, and where one
// message with local, unknown, remote and invalid recipients ends up.
#include "mailserver/routing/recipient_routing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/instance_layout.h"
#include "common/instance_registry.h"
#include "mailserver/queue/return_mail.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "platform/profile_store.h"
#include "platform/resolver.h"
#include "tests/support/temp_dir.h"
#include "userdb/user_file.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

class RecipientRoutingTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_clock.Set(952240089);
    m_resolver.Add("mx.zelko.test", HostEntry{"mx.zelko.test", {inet_addr("127.0.1.1")}});
    m_resolver.Add("mx.remote.test", HostEntry{"mx.remote.test", {inet_addr("192.0.2.25")}});
    m_resolver.Add("plain.test", HostEntry{"plain.test", {inet_addr("127.0.1.1")}});
    m_resolver.Add("mx.loop.test", HostEntry{"mx.loop.test", {inet_addr("127.0.0.2")}});
    m_context.hostName = "mail.zelko.test";
    m_context.localAddresses = {"127.0.1.1", "127.0.0.1"};
    m_context.localDomains = {"zelko.test", "intra.test"};
    m_context.sendFolder = (temp() / "s_spool").string();
    m_context.clock = &m_clock;
    m_context.lookupMx = [](std::string_view domain) {
      if (domain == "mxlocal.test") return Exchangers::Of({"mx.zelko.test", "mx.remote.test"});
      if (domain == "remote.test") return Exchangers::Of({"mx.remote.test", "mx.zelko.test"});
      if (domain == "loop.test") return Exchangers::Of({"mx.loop.test"});
      if (domain == "nullmx.test") return Exchangers::NullMx();
      return Exchangers::None();
    };
  }
  // An instance folder registered in slot `slot` whose user file knows `users`.
  std::string Instance(int slot, const std::string& name, std::vector<std::string> users) {
    std::string folder = (temp() / name).string();
    fs::create_directories(folder);
    for (const auto& user : users) {
      std::string error;
      EXPECT_TRUE(userdb::AddUser(folder, user, &error)) << error;
    }
    EXPECT_TRUE(
        ProfileStore(registryRoot()).Write(kServerListKey, SlotName(slot), FormatRecord(folder, 80 + slot, "")));
    return folder;
  }
  std::vector<fs::path> Files(const fs::path& folder, const std::string& extension = "") {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension)) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  // The recipients as the dialogue reads them, each domain once; texts that
  // are no address (which the dialogue refuses) are left out.
  std::vector<Recipient> Read(const std::vector<std::string>& texts) {
    std::vector<Recipient> recipients;
    DomainClasses domains;
    for (const std::string& text : texts) {
      std::optional<MailAddress> address = ParseMailAddress(text);
      if (!address) continue;
      RecipientReading reading = ReadRecipient(m_context, text, *address, &domains);
      EXPECT_FALSE(reading.failed) << text;
      if (reading.recipient) recipients.push_back(*reading.recipient);
    }
    return recipients;
  }
  bool Route(const std::string& received, const std::vector<std::string>& recipients) {
    return RouteMessage(m_context, received, "alice@client.test", Read(recipients));
  }

  ManualClock m_clock;
  StaticResolver m_resolver;
  ScopedResolver m_useResolver{m_resolver};
  RoutingContext m_context;
};

TEST_F(RecipientRoutingTest, ClassifiesByDomainListExchangerAndOwnAddresses) {
  struct Case {
    const char* address;
    RecipientClass expected;
  };
  const Case cases[] = {
      {"bob@zelko.test", RecipientClass::Local},     // listed: no lookup at all
      {"bob@ZELKO.TEST.", RecipientClass::Local},    // domains compare without case or trailing dot
      {"bob@mxlocal.test", RecipientClass::Local},   // most preferred exchanger on this machine
      {"bob@nullmx.test", RecipientClass::NoMail},   // a null MX: no mail for anyone
      {"bob@plain.test", RecipientClass::Local},     // no exchanger, the domain is here
      {"bob@remote.test", RecipientClass::Remote},   // most preferred exchanger elsewhere (a backup here)
      {"bob@nowhere.test", RecipientClass::Remote},  // resolves to nothing
      {"bob@[127.0.1.1]", RecipientClass::Local},    // address literal of this machine
      {"bob@[10.0.0.5]", RecipientClass::Remote},    // another machine's
      {"bob@[127.0.0.2]", RecipientClass::Local},    // loopback is this machine, listed or not
      {"bob@[0.0.0.0]", RecipientClass::Local},      // and so is the unspecified address
      {"bob@127.255.0.1", RecipientClass::Local},
      {"bob@loop.test", RecipientClass::Local},  // an exchanger on loopback
      {"bob@[128.0.0.1]", RecipientClass::Remote},
      {"bob@127.0.1.1", RecipientClass::Local},                   // a bare address of this machine
      {"bob@[]", RecipientClass::Invalid},                        // a literal without an address
      {"bob@zelko.test@remote.test", RecipientClass::Invalid},    // two domains
      {"\"bob@remote.test\"@zelko.test", RecipientClass::Local},  // quoted: one domain
      {"bob", RecipientClass::Invalid},                           // no domain
      {"", RecipientClass::Invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyRecipient(m_context, c.address), c.expected) << c.address;

  m_context.localAddresses.clear();  // own addresses unknown
  EXPECT_EQ(ClassifyRecipient(m_context, "bob@plain.test"), RecipientClass::Invalid);
  EXPECT_EQ(ClassifyRecipient(m_context, "bob@nowhere.test"), RecipientClass::Remote);
  EXPECT_EQ(ClassifyRecipient(m_context, "bob@zelko.test"), RecipientClass::Local);
}

TEST_F(RecipientRoutingTest, OneMessageToEveryKindOfRecipient) {
  std::string first = Instance(1, "first", {"bob"});
  std::string second = Instance(2, "second", {"bob"});
  const std::string message = "From: alice@client.test\r\nTo: bob@zelko.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";
  std::string received = (temp() / "tmp" / "123ul7s80.16i41").string();
  WriteFile(received, message);

  EXPECT_TRUE(Route(received, {"bob@zelko.test", "carol@remote.test", "nobody@intra.test", "bad", "dave@remote.test",
                               "erin@remote.test"}));

  EXPECT_FALSE(fs::exists(received));
  auto firstMail = Files(fs::path(first) / "data" / "email");
  auto secondMail = Files(fs::path(second) / "data" / "email");
  ASSERT_EQ(firstMail.size(), 1u);
  ASSERT_EQ(secondMail.size(), 1u);
  EXPECT_EQ(firstMail[0].filename(), secondMail[0].filename());  // one stamp for both folders
  EXPECT_EQ(firstMail[0].filename().string().rfind("bob.", 0), 0u);
  EXPECT_EQ(ReadFile(firstMail[0]), message);

  std::vector<std::int32_t> counts;
  std::vector<std::string> rcpts;
  for (const fs::path& retry : Files(m_context.sendFolder, ".try")) {
    std::optional<TryRecord> record = ReadTryFile(retry.string());
    ASSERT_TRUE(record);
    counts.push_back(record->tryCount);
    rcpts.push_back(record->rcpt);
    if (record->tryCount == -1) {
      EXPECT_EQ(record->from, "postmaster@mail.zelko.test");
      EXPECT_EQ(record->rcpt, "alice@client.test");
      std::string report = ReadFile(record->file);
      EXPECT_NE(report.find("To: alice@client.test\r\n"), std::string::npos);
      EXPECT_NE(report.find("RCPT User not Found (RCPT user not Zelko user!!!)"), std::string::npos);
    } else {
      EXPECT_EQ(record->from, "alice@client.test");
      EXPECT_EQ(ReadFile(record->file), message);
    }
  }
  std::sort(counts.begin(), counts.end());
  std::sort(rcpts.begin(), rcpts.end());
  EXPECT_EQ(counts, (std::vector<std::int32_t>{-1, 0, 0, 0}));
  EXPECT_EQ(rcpts, (std::vector<std::string>{"alice@client.test", "carol@remote.test", "dave@remote.test",
                                             "erin@remote.test"}));
  // A message and its retry file for each; no log before its first line.
  EXPECT_EQ(Files(m_context.sendFolder).size(), 8u);
}

// A report to a sender of this machine is mail for this machine: it goes
// into the sender's mail folder as any local copy does, never into the
// outbound spool (which would send it over SMTP to this machine's port 25,
// where nothing may listen). A local sender whom no instance knows has no
// folder to take it: it is dropped, and the mail log says so.
TEST_F(RecipientRoutingTest, AReportToALocalSenderGoesIntoItsMailFolder) {
  std::string first = Instance(1, "first", {"alice", "bob"});
  m_context.mailLog = (temp() / "zelkomail.log").string();
  const std::string message = "From: alice@zelko.test\r\nTo: nobody@zelko.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";
  struct Case {
    std::string sender;
    std::size_t reports;  // in alice's folder
  };
  for (const Case& c : {Case{"alice@zelko.test", 1}, Case{"carol@zelko.test", 0}}) {
    std::string received = (temp() / "tmp" / "123ul7s80.16i41").string();
    WriteFile(received, message);
    EXPECT_TRUE(RouteMessage(m_context, received, c.sender, Read({"nobody@zelko.test"}))) << c.sender;
    EXPECT_FALSE(fs::exists(received));
    EXPECT_TRUE(Files(m_context.sendFolder).empty()) << c.sender << ": nothing queued";
    auto mail = Files(fs::path(first) / "data" / "email");
    ASSERT_EQ(mail.size(), c.reports) << c.sender;
    if (c.reports == 1) {
      EXPECT_EQ(mail[0].filename().string().rfind("alice.", 0), 0u);
      std::string report = ReadFile(mail[0]);
      EXPECT_NE(report.find("From: postmaster@mail.zelko.test\r\n"), std::string::npos) << report;
      EXPECT_NE(report.find("To: alice@zelko.test\r\n"), std::string::npos) << report;
      EXPECT_NE(report.find("RCPT User not Found (RCPT user not Zelko user!!!)"), std::string::npos) << report;
      fs::remove(mail[0]);
    }
  }
  const std::string log = ReadFile(m_context.mailLog);
  EXPECT_NE(log.find("unknown-user id=123ul7s80.16i41 to=<nobody@zelko.test>"), std::string::npos) << log;
  EXPECT_NE(log.find("report_to=<alice@zelko.test> delivered=local"), std::string::npos) << log;
  EXPECT_NE(log.find("report_to=<carol@zelko.test> delivered=none"), std::string::npos) << log;
}

// Copies of one message for many remote recipients are names of one file,
// one lookup a domain, made within one second of stamps (a clash draws a
// new stamp); a copy whose first name has been delivered meanwhile is
// written anew.
ino_t Inode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(RecipientRoutingTest, RemoteCopiesShareOneFile) {
  ScopedStampSources sameSecond{StampSources{nullptr, [] { return 7L; }, [n = 0]() mutable { return n++ / 2; }}};
  int lookups = 0;
  m_context.lookupMx = [&lookups](std::string_view) {
    ++lookups;
    return Exchangers::Of({"mx.remote.test"});
  };
  const std::string message = "Subject: hi\r\n\r\nbody\r\n.\r\n";
  std::string received = (temp() / "tmp" / "1many").string();
  WriteFile(received, message);
  const auto receivedInode = fs::status(received).type() == fs::file_type::regular ? Inode(received) : 0;
  std::vector<std::string> recipients;
  for (int i = 0; i < 50; ++i) recipients.push_back("r" + std::to_string(i) + "@remote.test");
  EXPECT_TRUE(Route(received, recipients));
  EXPECT_EQ(lookups, 1);
  std::vector<fs::path> retries = Files(m_context.sendFolder, ".try");
  ASSERT_EQ(retries.size(), 50u);
  std::set<std::string> names;
  for (const fs::path& retry : retries) {
    std::optional<TryRecord> record = ReadTryFile(retry.string());
    ASSERT_TRUE(record);
    EXPECT_EQ(ReadFile(record->file), message);
    // Names of the received file itself, which routing has let go of: no
    // inode of their own.
    EXPECT_EQ(fs::hard_link_count(record->file), 50u);
    EXPECT_EQ(Inode(record->file), receivedInode);
    EXPECT_FALSE(fs::exists(record->file + ".log"));  // made with its first line
    // The stamp as it always was: date and time digits, thread, random.
    std::string name = fs::path(record->file).filename().string();
    EXPECT_EQ(name.substr(15, 1), "7") << name;
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
    names.insert(name);
  }

  RemoteCopies copies(received = (temp() / "tmp" / "2two").string(), m_context.sendFolder, m_clock);
  WriteFile(received, message);
  ASSERT_TRUE(copies.Queue("alice@client.test", "a@remote.test"));
  for (const fs::path& retry : Files(m_context.sendFolder, ".try")) {
    std::optional<TryRecord> record = ReadTryFile(retry.string());
    if (record->rcpt == "a@remote.test") RemoveQueuedMessage(record->file);  // delivered at once
  }
  ASSERT_TRUE(copies.Queue("alice@client.test", "b@remote.test"));
  EXPECT_TRUE(copies.Finish());
  for (const fs::path& retry : Files(m_context.sendFolder, ".try")) {
    std::optional<TryRecord> record = ReadTryFile(retry.string());
    if (record->rcpt == "b@remote.test") {
      EXPECT_EQ(ReadFile(record->file), message);
    }
  }
  EXPECT_EQ(names.size(), 50u);
}

// What routing leaves in s_spool for a message to many remote recipients:
// every recipient's retry file once, each well formed and naming a copy of
// the message; the copies are names of one file; no log yet; nothing else.
struct SpoolCensus {
  std::multiset<std::string> rcpts;
  std::set<ino_t> inodes;  // of the copies and retry files
  std::size_t retryFiles = 0, copies = 0, others = 0;
};

SpoolCensus TakeCensus(const std::string& folder, const std::string& message) {
  SpoolCensus census;
  if (!fs::exists(folder)) return census;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".try")) {
      ++census.retryFiles;
      std::optional<TryRecord> record = ReadTryFile(entry.path().string());
      EXPECT_TRUE(record) << name;
      if (!record) continue;
      EXPECT_EQ(record->tryCount, 0) << name;
      EXPECT_EQ(record->from, "alice@client.test") << name;
      EXPECT_EQ(record->file + ".try", entry.path().string());
      EXPECT_EQ(ReadFile(record->file), message) << name;
      census.rcpts.insert(record->rcpt);
    } else if (entry.is_regular_file() && name.find('.') == std::string::npos) {
      ++census.copies;
    } else {
      ++census.others;  // a log, a temporary or hidden file, a folder
    }
    census.inodes.insert(Inode(entry.path().string()));
  }
  return census;
}

TEST_F(RecipientRoutingTest, AThousandRecipientsAreQueuedWholeBeforeTheReply) {
  m_context.mailLog = (temp() / "zelkomail.log").string();
  const std::string message = "Subject: many\r\n\r\nbody\r\n.\r\n";
  std::string received = (temp() / "tmp" / "1thousand").string();
  WriteFile(received, message);
  std::vector<std::string> recipients;
  std::multiset<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    recipients.push_back("r" + std::to_string(i) + "@remote.test");
    expected.insert(recipients.back());
  }
  ASSERT_TRUE(Route(received, recipients));

  EXPECT_FALSE(fs::exists(received));
  SpoolCensus census = TakeCensus(m_context.sendFolder, message);
  EXPECT_EQ(census.rcpts, expected);
  EXPECT_EQ(census.retryFiles, 1000u);
  EXPECT_EQ(census.copies, 1000u);
  EXPECT_EQ(census.others, 0u);            // no log is made before it has a line
  EXPECT_EQ(census.inodes.size(), 1001u);  // one file for the copies, one a retry file
  std::string log = ReadFile(m_context.mailLog);
  std::size_t queued = 0;
  for (std::size_t at = 0; (at = log.find(" queued id=1thousand ", at)) != std::string::npos; ++at) ++queued;
  EXPECT_EQ(queued, 1000u);
}

// A recipient whose files cannot be made in the middle of a large message
// (here every name its retry file could take is taken, as a full spool
// refuses it): the client hears a temporary refusal, and nothing of the
// message stays, neither the recipients before it nor after.
TEST_F(RecipientRoutingTest, AFailureInTheMiddleOfManyRecipientsLeavesNothing) {
  struct Case {
    const char* name;
    int failAt;  // the recipient whose name is taken, counted from 0
  };
  for (const Case& c : {Case{"second", 1}, Case{"middle", 500}, Case{"last", 999}}) {
    SCOPED_TRACE(c.name);
    // One stamp a recipient: from the failing one on, every stamp drawn is
    // the one before it.
    int drawn = 0;
    ScopedStampSources names{
        StampSources{nullptr, [] { return 3L; }, [&drawn, &c] { return std::min(drawn++, c.failAt - 1); }}};
    m_context.mailLog = (temp() / (std::string(c.name) + ".log")).string();
    std::string received = (temp() / "tmp" / "1fails").string();
    WriteFile(received, "Subject: many\r\n\r\nbody\r\n.\r\n");
    std::vector<std::string> recipients;
    for (int i = 0; i < 1000; ++i) recipients.push_back("r" + std::to_string(i) + "@remote.test");
    EXPECT_FALSE(Route(received, recipients));
    EXPECT_FALSE(fs::exists(received));
    EXPECT_TRUE(Files(m_context.sendFolder).empty());
    std::string log = ReadFile(m_context.mailLog);
    EXPECT_NE(log.find("route-failed id=1fails"), std::string::npos) << log;
    EXPECT_EQ(log.find(" queued "), std::string::npos);
  }
}

// An unknown local user whose report cannot be written (every name it
// could take is taken): the copy itself is queued back to the sender.
TEST_F(RecipientRoutingTest, WithoutAReportTheCopyGoesBack) {
  ScopedStampSources fixed{StampSources{nullptr, [] { return 5L; }, [] { return 9; }}};
  const std::string message = "Subject: hi\r\n\r\nbody\r\n.\r\n";
  std::string received = (temp() / "tmp" / "1unknown").string();
  WriteFile(received, message);
  EXPECT_TRUE(Route(received, {"nobody@intra.test"}));
  std::vector<fs::path> retries = Files(m_context.sendFolder, ".try");
  ASSERT_EQ(retries.size(), 1u);
  std::optional<TryRecord> record = ReadTryFile(retries[0].string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tryCount, -1);
  EXPECT_EQ(record->from, "postmaster@mail.zelko.test");
  EXPECT_EQ(record->rcpt, "alice@client.test");
  EXPECT_EQ(ReadFile(record->file), message);
  EXPECT_NE(ReadFile(record->file + ".log").find("RCPT User not Found"), std::string::npos);
}

TEST_F(RecipientRoutingTest, TheReceivedFileGoesAlsoWhenEveryCopyFails) {
  std::string received = (temp() / "tmp" / "gone-before").string();
  EXPECT_FALSE(Route(received, {"carol@remote.test"}));
  EXPECT_TRUE(Files(m_context.sendFolder).empty());
  WriteFile(received, "x\r\n.\r\n");
  m_context.sendFolder = (temp() / "file-not-folder").string();
  WriteFile(m_context.sendFolder, "");
  EXPECT_FALSE(Route(received, {"carol@remote.test", "nobody@zelko.test"}));
  EXPECT_FALSE(fs::exists(received));
}

// One recipient whose copy cannot be made fails the whole message: the
// copies made for the others go again, so the client's retry is the only
// copy, and the log says so instead of naming copies that are gone.
TEST_F(RecipientRoutingTest, AFailedCopyLeavesNothingOfTheMessage) {
  std::string good = Instance(1, "good", {"bob"});
  std::string broken = Instance(2, "broken", {"bob"});
  fs::create_directories(fs::path(broken) / "data");
  WriteFile(fs::path(broken) / "data" / "email", "a file where the mail folder belongs");
  m_context.mailLog = (temp() / "zelkomail.log").string();
  std::string received = (temp() / "tmp" / "1fails").string();
  for (const std::vector<std::string>& recipients :
       {std::vector<std::string>{"carol@remote.test", "nobody@intra.test", "bob@zelko.test"},
        std::vector<std::string>{"bob@zelko.test", "carol@remote.test"}}) {
    WriteFile(received, "Subject: hi\r\n\r\nbody\r\n.\r\n");
    EXPECT_FALSE(Route(received, recipients));
    EXPECT_FALSE(fs::exists(received));
    EXPECT_TRUE(Files(m_context.sendFolder).empty());
    EXPECT_TRUE(Files(fs::path(good) / "data" / "email").empty());
  }
  std::string log = ReadFile(m_context.mailLog);
  EXPECT_NE(log.find("route-failed id=1fails"), std::string::npos) << log;
  EXPECT_EQ(log.find("queued"), std::string::npos) << log;
  EXPECT_EQ(log.find("delivered-local"), std::string::npos) << log;
}

// Each recipient is read once, when the client names it: a DNS answer that
// changes afterwards changes nothing, and a lookup without answer, or a
// user file that cannot be read, is no answer at all.
TEST_F(RecipientRoutingTest, ARecipientIsReadOnce) {
  std::string site = Instance(1, "site", {"alice"});
  bool local = true;
  std::optional<Exchangers> answer;
  m_context.lookupMx = [&](std::string_view) {
    if (answer) return *answer;
    return Exchangers::Of({local ? "mx.zelko.test" : "mx.remote.test"});
  };
  std::vector<Recipient> read = Read({"alice@flip.test"});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].kind, RecipientClass::Local);
  local = false;  // the next answer names another host
  std::string received = (temp() / "tmp" / "1flip").string();
  WriteFile(received, "Subject: hi\r\n\r\nbody\r\n.\r\n");
  EXPECT_TRUE(RouteMessage(m_context, received, "x@client.test", read));
  EXPECT_EQ(Files(fs::path(site) / "data" / "email").size(), 1u);
  EXPECT_TRUE(Files(m_context.sendFolder).empty());

  answer = std::nullopt;
  m_context.lookupMx = [](std::string_view) { return Exchangers::Unanswered(); };
  RecipientReading unanswered = ReadRecipient(m_context, "alice@flip.test", *ParseMailAddress("alice@flip.test"));
  ASSERT_TRUE(unanswered.recipient);
  EXPECT_EQ(unanswered.recipient->kind, RecipientClass::Unavailable);
  // A domain whose own address is this machine (localhost, say) needs no answer.
  EXPECT_EQ(ClassifyRecipient(m_context, "bob@plain.test"), RecipientClass::Local);

  // A user file that is there but cannot be opened (as root, too).
  fs::path userFile = UserFileOf(site);
  fs::remove(userFile);
  fs::create_directory(userFile);
  RecipientReading unreadable = ReadRecipient(m_context, "alice@zelko.test", *ParseMailAddress("alice@zelko.test"));
  EXPECT_TRUE(unreadable.failed);
  EXPECT_FALSE(unreadable.recipient);
  fs::remove(userFile);
  RecipientReading noFile = ReadRecipient(m_context, "alice@zelko.test", *ParseMailAddress("alice@zelko.test"));
  ASSERT_TRUE(noFile.recipient);
  EXPECT_TRUE(noFile.recipient->mailboxes.empty());  // no user file: no users
}

}  // namespace
}  // namespace zelko::mail
