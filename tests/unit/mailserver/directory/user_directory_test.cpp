// User directory: the instance table, and
// FindUserMailboxes over real user files made by the web server's writer.
#include "mailserver/directory/user_directory.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/instance_registry.h"
#include "platform/profile_store.h"
#include "tests/support/temp_dir.h"
#include "userdb/user_file.h"

namespace zelko::mail {
namespace {

using Folders = std::vector<std::string>;

// Paths compare byte by byte with case, so "/B" sorts before "/a". A path equal to one already
// there is refused and the first entry is kept, which is why "/a" still has port 2. Only the first
// 256 characters count, so longB is refused as a duplicate of longA.
TEST(InstanceTable, OrderedByPathWithoutDuplicates) {
  InstanceTable table;
  EXPECT_TRUE(table.Insert({"/b", 1}));
  EXPECT_TRUE(table.Insert({"/a", 2}));
  EXPECT_TRUE(table.Insert({"/B", 3}));
  EXPECT_FALSE(table.Insert({"/a", 4}));
  std::string longA(256, 'x'), longB = longA;
  longA += "1";
  longB += "2";
  EXPECT_TRUE(table.Insert({longA, 5}));
  EXPECT_FALSE(table.Insert({longB, 6}));  // equal over the first 256 characters
  std::vector<std::string> paths;
  for (const InstanceEntry& e : table) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/B", "/a", "/b", longA}));
  EXPECT_EQ(table.Entries()[1].port, 2);
}

// Items keep the order they were added in, and a duplicate is refused only when it matches
// exactly, case included.
TEST(StringListTest, KeepsOrderAndDistinctTexts) {
  StringList list;
  EXPECT_TRUE(list.Add("b"));
  EXPECT_TRUE(list.Add("a"));
  EXPECT_FALSE(list.Add("b"));
  EXPECT_TRUE(list.Add("B"));
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"b", "a", "B"}));
}

class UserDirectory : public zelko::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Slots S01 to S50 start as the marker "EMPTY", which the lookup skips, so each test fills
    // only the slots it needs.
    for (int slot = 1; slot <= 50; ++slot) SetSlot(slot, "EMPTY");
  }
  void SetSlot(int slot, const std::string& data) {
    char name[8];
    // "S%02d" gives three characters for slots 1 to 50, so the names sort in slot order and fit
    // the buffer with their terminator.
    std::snprintf(name, sizeof name, "S%02d", slot);
    ASSERT_TRUE(Store().Write(kServerListKey, name, data));
  }
  static ProfileStore Store() { return ProfileStore::ForCurrentUser(); }
  // An instance folder whose user file knows `users` (besides sysop).
  std::string Instance(const std::string& name, std::vector<std::string> users) {
    std::filesystem::path folder = temp() / name;
    std::string error;
    EXPECT_TRUE(userdb::EnsureUserFile(folder, &error)) << error;
    for (const std::string& user : users) EXPECT_TRUE(userdb::AddUser(folder, user, &error)) << error;
    return folder.string();
  }
  // A missing answer becomes an empty list here, so the results can be compared with EXPECT_EQ.
  static Folders Find(std::string_view user) {
    auto answer = FindUserMailboxes(user);
    return answer ? answer->Items() : Folders{};
  }
};

TEST_F(UserDirectory, AnonymousIsNeverLookedUp) {
  std::string a = Instance("a", {"anonymous", "Anonymous", "ANONYMOUS"});
  SetSlot(1, a + ";8080;site");
  for (const char* name : {"anonymous", "Anonymous", "ANONYMOUS", "aNoNyMoUs"}) {
    EXPECT_FALSE(FindUserMailboxes(name)) << name;
  }
  EXPECT_FALSE(FindUserMailboxes(""));
  // A mailbox folder is the instance folder followed by "/data/email".
  EXPECT_EQ(Find("sysop"), Folders{a + "/data/email"});
}

TEST_F(UserDirectory, UserOfTwoInstancesGetsBothFoldersInPathOrder) {
  std::string b = Instance("b", {"alice"});
  std::string a = Instance("a", {"alice"});
  std::string c = Instance("c", {"bob"});
  SetSlot(1, b + ";81;");
  SetSlot(2, c + ";82;");
  SetSlot(5, a + ";83;");
  // Slot 7 repeats a's folder with another port; the table keeps one entry per path, so the list
  // holds 3 entries and a appears once, ahead of b in path order.
  SetSlot(7, a + ";84;same folder again");
  EXPECT_EQ(Find("alice"), (Folders{a + "/data/email", b + "/data/email"}));
  EXPECT_EQ(Find("bob"), Folders{c + "/data/email"});
  EXPECT_EQ(Find("sysop"), (Folders{a + "/data/email", b + "/data/email", c + "/data/email"}));
  EXPECT_FALSE(FindUserMailboxes("carol"));
  auto table = ReadInstanceList();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 3u);
}

TEST_F(UserDirectory, SkipsMarkersAndValuesWithoutPortButUsesEmptyFieldsRun) {
  std::string a = Instance("a", {"alice"});
  std::string b = Instance("b", {"alice"});
  std::string c = Instance("c", {"alice"});
  SetSlot(1, "NULL");
  SetSlot(2, a);             // no ";": skipped
  SetSlot(3, b + ";;word");  // port 0, used
  SetSlot(4, c + ";");       // no port field: skipped
  EXPECT_EQ(Find("alice"), Folders{b + "/data/email"});
  auto table = ReadInstanceList();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->Entries()[0].port, 0);
}

TEST_F(UserDirectory, NamesAreCutAt16AndCompareWithCase) {
  std::string a = Instance("a", {"0123456789abcdef", "alice"});
  SetSlot(1, a + ";80;");
  // Names are cut to 16 characters before they are compared, so the 19-character name finds the
  // stored 16-character user, while a 15-character name, "Alice" and "alic" find no one.
  EXPECT_EQ(Find("0123456789abcdefXYZ"), Folders{a + "/data/email"});
  EXPECT_EQ(Find("0123456789abcdef"), Folders{a + "/data/email"});
  EXPECT_FALSE(FindUserMailboxes("0123456789abcde"));
  EXPECT_FALSE(FindUserMailboxes("Alice"));
  EXPECT_FALSE(FindUserMailboxes("ALICE"));
  EXPECT_FALSE(FindUserMailboxes("alic"));
}

TEST_F(UserDirectory, MissingOrDamagedInstancesAreSkipped) {
  std::string a = Instance("a", {"alice"});
  std::string damaged = Instance("d", {"alice"});
  // Overwriting the user file makes the instance unreadable, yet the lookup goes past it and past
  // the folder that is gone, and still finds a.
  zelko::test::WriteFile(UserFileOf(damaged), "mbtree garbage");
  SetSlot(1, (temp() / "gone").string() + ";80;");
  SetSlot(2, a + ";81;");
  SetSlot(3, damaged + ";82;");
  EXPECT_EQ(Find("alice"), Folders{a + "/data/email"});
}

TEST_F(UserDirectory, OnlyTheFirstFiftyValuesAreRead) {
  std::string a = Instance("a", {"alice"});
  // Values are read in name order, and "S51" sorts after S01 to S50, so it falls outside the fifty
  // that are read.
  ASSERT_TRUE(Store().Write(kServerListKey, "S51", a + ";80;"));
  EXPECT_FALSE(FindUserMailboxes("alice"));
  SetSlot(50, a + ";80;");
  EXPECT_EQ(Find("alice"), Folders{a + "/data/email"});
  // A value that sorts first pushes S50 out of the first fifty.
  ASSERT_TRUE(Store().Write(kServerListKey, "A00", "EMPTY"));
  EXPECT_FALSE(FindUserMailboxes("alice"));
}

TEST_F(UserDirectory, OverlongValuesAreSkipped) {
  // A folder whose record is exactly 255 bytes is used; one byte more is not.
  std::filesystem::path base = temp() / "long";
  std::string suffix = ";80;";
  // The 1 is the slash between base and name. For a 20-character base, room is 255 - 4 - 20 - 1 =
  // 230, and the folder plus ";80;" comes to exactly 255 bytes.
  std::size_t room = 255 - suffix.size() - base.string().size() - 1;
  std::string fits = (base / std::string(room, 'x')).string();
  std::string tooLong = (base / std::string(room + 1, 'y')).string();
  for (const std::string& folder : {fits, tooLong}) {
    std::string error;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(userdb::AddUser(folder, "alice", &error)) << error;
  }
  ASSERT_EQ((fits + suffix).size(), 255u);
  SetSlot(1, fits + suffix);
  SetSlot(2, tooLong + suffix);
  EXPECT_EQ(Find("alice"), Folders{fits + "/data/email"});
  // A value name of 255 characters still fits the enumeration (longer ones
  // cannot exist on Linux file systems).
  SetSlot(1, "EMPTY");
  SetSlot(2, "EMPTY");
  // The store keeps each value as a file named after the value under the key's folder, so writing
  // the file directly makes a value whose name is longer than Write would be given.
  zelko::test::WriteFile(registryRoot() / std::string(kServerListKey) / std::string(255, 'N'), fits + suffix);
  EXPECT_EQ(Find("alice"), Folders{fits + "/data/email"});
}

TEST_F(UserDirectory, NoRegistryKeyMeansNoInstance) {
  // Without the key folder, ReadInstanceList gives no table at all rather than an empty one.
  std::filesystem::remove_all(registryRoot());
  EXPECT_FALSE(ReadInstanceList());
  EXPECT_FALSE(FindUserMailboxes("sysop"));
  EXPECT_FALSE(std::filesystem::exists(registryRoot()));  // reading creates nothing
}

}  // namespace
}  // namespace zelko::mail
