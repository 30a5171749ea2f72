// The mail log read back: the story of one copy chosen by any of its ids or
// its address, quoted values read whole, and new lines followed across a
// rotation.
#include "mailserver/control/mail_log_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mailserver/spool/spool_io.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// One received message R with two remote copies S1 (deferred, given up,
// report T) and S2 and a local one; and another message with a reply that
// holds " id=S1".
const std::vector<std::string> kStory = {
    "d t +0000 connect client=127.0.0.1",
    "d t +0000 received id=R client=127.0.0.1 helo=c from=<alice@sender.test> to=<carol@remote.test> "
    "to=<dave@remote.test> size=10",
    "d t +0000 queued id=R to=<carol@remote.test> queue_id=S1",
    "d t +0000 queued id=R to=<dave@remote.test> queue_id=S2",
    "d t +0000 deferred id=S1 to=<carol@remote.test> from=<alice@sender.test> tries=1 reply=\"451 later\"",
    "d t +0000 delivered id=S2 to=<dave@remote.test> from=<alice@sender.test> tries=0 reply=\"250 ok\"",
    "d t +0000 deferred id=X to=<erin@remote.test> from=<bob@sender.test> tries=1 reply=\"451 not id=S1\"",
    "d t +0000 gave-up id=S1 to=<carol@remote.test> from=<alice@sender.test> tries=10 report_id=T "
    "report_to=<alice@sender.test>",
    "d t +0000 delivered id=T to=<alice@sender.test> from=<postmaster@h> report=yes tries=0 reply=\"250 ok\"",
    "d t +0000 delivered-local id=R to=<bob@zelko.test> user=bob folder=/srv/one/data/email file=bob.1",
};

std::vector<int> Chosen(const std::string& query) {
  MailLogFilter filter(query);
  filter.Prepare(kStory);
  std::vector<int> chosen;
  for (std::size_t i = 0; i < kStory.size(); ++i)
    if (filter.Matches(kStory[i])) chosen.push_back(static_cast<int>(i));
  return chosen;
}

TEST(MailLogFilter, ChoosesTheStoryOfOneCopyByAnyOfItsIdsOrItsAddress) {
  EXPECT_EQ(Chosen("S1"), (std::vector<int>{1, 2, 4, 7, 8}));
  EXPECT_EQ(Chosen("S2"), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(Chosen("T"), (std::vector<int>{1, 2, 4, 7, 8}));
  // R takes every line except the connect (0) and message X (6).
  EXPECT_EQ(Chosen("R"), (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 9}));
  EXPECT_EQ(Chosen("bob@zelko.test"), (std::vector<int>{9}));
  // Addresses match without regard to case.
  EXPECT_EQ(Chosen("CAROL@remote.test"), (std::vector<int>{1, 2, 4, 7, 8}));
  EXPECT_EQ(Chosen("dave@remote.test"), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(Chosen("nobody@remote.test"), (std::vector<int>{}));
  EXPECT_EQ(Chosen("").size(), kStory.size());
}

TEST(MailLogFields, QuotedValuesAreReadWholeAndNeverTakenForFields) {
  // The quoted reply holds escaped quotes and an id=S1 that must not be read as a field.
  const std::string line = "d t +0000 deferred id=X reply=\"451 not id=S1 \\\"q\\\"\" next_try=2026-12-14T05:00:00";
  EXPECT_EQ(FieldOf(line, "id"), "X");
  EXPECT_EQ(FieldOf(line, "reply"), "451 not id=S1 \"q\"");
  EXPECT_EQ(FieldOf(line, "next_try"), "2026-12-14T05:00:00");
  // A field the line lacks reads as an empty string.
  EXPECT_EQ(FieldOf(line, "queue_id"), "");
  EXPECT_EQ(LastLineAbout(kStory, "S1"), kStory[7]);
  EXPECT_EQ(LastLineAbout(kStory, "T"), kStory[8]);
}

class MailLogFollowerTest : public test::TempDirTest {};

TEST_F(MailLogFollowerTest, GivesWholeNewLinesAcrossARotation) {
  const std::string path = (temp() / kMailLogName).string();
  WriteFile(path, "old\n");
  // The follower starts at the end of the existing file, so the first Poll returns nothing.
  MailLogFollower follower(path);
  EXPECT_TRUE(follower.Poll().empty());
  {
    std::ofstream out(path, std::ios::app);
    out << "one\ntw";
  }
  // Only the line ended by a newline comes back; tw waits for its end.
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"one"}));
  {
    std::ofstream out(path, std::ios::app);
    out << "o\n";
  }
  // Rotation and the new file both happen before the follower has seen the end of two.
  fs::rename(path, RotatedMailLogPath(path, 1));
  WriteFile(path, "three\n");
  // The rest of the rotated file comes before the new file's lines.
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"two", "three"}));
  // The read takes the rotated file as well as the current one, oldest lines first.
  EXPECT_EQ(ReadMailLogLines(path), (std::vector<std::string>{"old", "one", "two", "three"}));
}

}  // namespace
}  // namespace zelko::mail
