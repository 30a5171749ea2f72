// Instance user file: default account, add/remove/list, name checks, other
// content kept across changes, concurrent changes.
#include "userdb/user_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/instance_layout.h"
#include "tests/support/temp_dir.h"
#include "userdb/smbtree_writer.h"

namespace zelko::userdb {
namespace {

using Names = std::vector<std::string>;

// Each test gets its own instance folder. The user file path comes from UserFileOf, and its parent
// folder is not created here.
class UserFile : public zelko::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(Folder());
  }
  std::filesystem::path Folder() const { return temp() / "instance"; }
  std::filesystem::path UserDb() const { return UserFileOf(Folder().native()); }
};

TEST_F(UserFile, EnsureCreatesTheDefaultAccountOnceAndKeepsAnExistingFile) {
  std::string error;
  // The first call creates a file holding only sysop; the second call must leave alice in place.
  ASSERT_TRUE(EnsureUserFile(Folder(), &error)) << error;
  EXPECT_EQ(ListUsers(Folder(), &error), Names{"sysop"});
  ASSERT_TRUE(AddUser(Folder(), "alice", &error)) << error;
  ASSERT_TRUE(EnsureUserFile(Folder(), &error)) << error;
  EXPECT_EQ(ListUsers(Folder(), &error), (Names{"alice", "sysop"}));

  auto contents = ReadTreeFile(UserDb(), &error);
  ASSERT_TRUE(contents) << error;
  // The created file uses the Narrow layout, version 2, one 16-byte segment and K = 16.
  EXPECT_EQ(contents->format.layout, smbtree::Layout::Narrow);
  EXPECT_EQ(contents->format.version, 2);
  EXPECT_EQ(contents->format.segmentLengths, (std::array<std::uint32_t, 4>{16, 0, 0, 0}));
  EXPECT_EQ(contents->format.keySize, 16u);
}

TEST_F(UserFile, AddingTheDefaultAccountToAMissingFileCreatesIt) {
  std::string error;
  // Adding sysop to a missing file creates the file with just that name; adding it a second time
  // is a duplicate.
  ASSERT_TRUE(AddUser(Folder(), "sysop", &error)) << error;
  EXPECT_EQ(ListUsers(Folder(), &error), Names{"sysop"});
  EXPECT_FALSE(AddUser(Folder(), "sysop", &error));
}

TEST_F(UserFile, AddRemoveAndListInKeyOrder) {
  std::string error;
  // The first add creates the file with sysop, which is why sysop appears in the listing. The
  // 16-byte name is the longest one accepted.
  for (const char* name : {"zed", "Alice", "bob", "0123456789abcdef"}) {
    ASSERT_TRUE(AddUser(Folder(), name, &error)) << name << ": " << error;
  }
  // The listing follows byte order, with digits before capitals and capitals before lower case, so
  // "0123456789abcdef" < "Alice" < "bob".
  EXPECT_EQ(ListUsers(Folder(), &error), (Names{"0123456789abcdef", "Alice", "bob", "sysop", "zed"}));
  ASSERT_TRUE(RemoveUser(Folder(), "sysop", &error)) << error;
  ASSERT_TRUE(RemoveUser(Folder(), "bob", &error)) << error;
  EXPECT_EQ(ListUsers(Folder(), &error), (Names{"0123456789abcdef", "Alice", "zed"}));
  for (const char* name : {"0123456789abcdef", "Alice", "zed"}) ASSERT_TRUE(RemoveUser(Folder(), name, &error));
  // Removing every name, sysop included, leaves an empty list rather than an error.
  EXPECT_EQ(ListUsers(Folder(), &error), Names{});
}

TEST_F(UserFile, RefusesBadNamesAndBadChanges) {
  struct Case {
    std::string name;
    const char* reason;
  };
  const std::vector<Case> bad = {
      {"", "empty"},
      {"abcdefghijklmnopq", "longer than 16"},
      {std::string("ab\0c", 4), "zero byte"},
      {"a/b", "\"/\""},
      {".", "not allowed"},
      {"..", "not allowed"},
      {"evil\nroot", "control character"},
      {"a\tb", "control character"},
      {"bell\a", "control character"},
      {"del\x7f", "control character"},
  };
  // Every bad name is refused by both AddUser and RemoveUser, and each call's error text must
  // contain the reason.
  for (const Case& c : bad) {
    std::string error;
    EXPECT_FALSE(AddUser(Folder(), c.name, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(RemoveUser(Folder(), c.name, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(std::filesystem::exists(UserDb()));  // nothing written for a refused name
  EXPECT_FALSE(ListUsers(Folder(), &error));
  EXPECT_NE(error.find("no user file"), std::string::npos);
  EXPECT_FALSE(RemoveUser(Folder(), "sysop", &error));
  EXPECT_FALSE(std::filesystem::exists(UserDb().parent_path()));  // a failed remove creates nothing

  ASSERT_TRUE(EnsureUserFile(Folder(), &error));
  EXPECT_FALSE(AddUser(Folder(), "sysop", &error));
  EXPECT_NE(error.find("exists already"), std::string::npos);
  // Names are case-sensitive, so Sysop is not the default account.
  EXPECT_FALSE(RemoveUser(Folder(), "Sysop", &error));
  EXPECT_NE(error.find("no user"), std::string::npos);

  // A file the tree reader refuses is left unchanged by AddUser and is not listed.
  zelko::test::WriteFile(UserDb(), "not a tree file");
  EXPECT_FALSE(AddUser(Folder(), "alice", &error));
  EXPECT_FALSE(ListUsers(Folder(), &error));
  EXPECT_EQ(zelko::test::ReadFile(UserDb()), "not a tree file");
}

TEST_F(UserFile, AMissingInstanceFolderIsNotCreated) {
  std::filesystem::path missing = temp() / "missing";
  std::string error;
  EXPECT_FALSE(AddUser(missing, "alice", &error));
  // The error text is exact: the phrase followed by the folder path.
  EXPECT_EQ(error, "no instance folder " + missing.string());
  EXPECT_FALSE(AddUser(missing, "sysop", &error));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(UserFile, AFolderInPlaceOfTheFileIsRefusedWithAReason) {
  // A folder at the file's path makes all three calls fail with the same reason, and the folder
  // stays in place.
  std::filesystem::create_directories(UserDb());
  std::string error;
  EXPECT_FALSE(AddUser(Folder(), "alice", &error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(RemoveUser(Folder(), "sysop", &error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(ListUsers(Folder(), &error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_directory(UserDb()));
}

TEST_F(UserFile, ChangesKeepValuesAndNestedTrees) {
  TreeContents contents;
  contents.format.layout = smbtree::Layout::Wide;
  contents.format.rootValue = 42;
  TreeEntry sysop;
  sysop.segments = {"sysop"};
  sysop.value = 7;
  sysop.secondValue = 8;
  sysop.subtree.resize(1);
  sysop.subtree[0].segments = {"mailbox"};
  contents.entries.push_back(sysop);
  std::string error;
  // WriteTreeFile does not create missing folders, so the file's parent is made first.
  std::filesystem::create_directories(UserDb().parent_path());
  ASSERT_TRUE(WriteTreeFile(UserDb(), contents, &error)) << error;
  // AddUser must keep the layout, the root value, and the second value and nested tree of the
  // entry it does not touch.
  ASSERT_TRUE(AddUser(Folder(), "alice", &error)) << error;
  auto back = ReadTreeFile(UserDb(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->format.layout, smbtree::Layout::Wide);
  EXPECT_EQ(back->format.rootValue, 42u);
  ASSERT_EQ(back->entries.size(), 2u);
  // Entries come back in key order, so alice is entry 0 and sysop entry 1.
  EXPECT_EQ(back->entries[1].segments[0], "sysop");
  EXPECT_EQ(back->entries[1].value, 7u);
  EXPECT_EQ(back->entries[1].secondValue, 8u);
  ASSERT_EQ(back->entries[1].subtree.size(), 1u);
  EXPECT_EQ(back->entries[1].subtree[0].segments[0], "mailbox");
}

TEST_F(UserFile, ConcurrentAddsAreAllKept) {
  std::string error;
  ASSERT_TRUE(EnsureUserFile(Folder(), &error));
  std::vector<std::thread> threads;
  // Four threads each add ten distinct names to the same file.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        std::string e;
        EXPECT_TRUE(AddUser(Folder(), "t" + std::to_string(t) + "u" + std::to_string(i), &e)) << e;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto names = ListUsers(Folder(), &error);
  ASSERT_TRUE(names) << error;
  // 40 added names plus sysop; an add whose rewrite dropped another add's name would leave fewer.
  EXPECT_EQ(names->size(), 41u);
}

}  // namespace
}  // namespace zelko::userdb
