// Unpacking cabinets made with libgcab (stored and MSZIP, two folder levels,
// a read-only file, a stored date), the refusal of names that lead out of
// the target folder, and the folder operations of install and remove.
#include "manager/core/cabinet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "manager/core/folder_tree.h"
#include "tests/support/cab_fixture.h"
#include "tests/support/local_date.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using test::CabCompression;
using test::CabMember;

// Gives every path below the folder, relative to it and sorted so comparisons do not depend on the
// iterator's order. A folder that does not exist lists as empty instead of reaching the iterator.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each stored name maps either to a relative path with slashes or to nullopt. It is refused when
// it is empty, starts with either slash, or carries a drive letter (with or without a backslash
// after it). It is also refused when any component is "..", even one that would stay inside, as in
// "www\\..". Dots inside a component, as in "a..b", "c.." or ".hidden", are kept.
TEST(MemberPath, RefusesNamesThatLeaveTheTarget) {
  struct Case {
    std::string stored;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"index.html", "index.html"},
      {"www\\img\\logo.png", "www/img/logo.png"},
      {"a..b\\c..", "a..b/c.."},
      {".hidden", ".hidden"},
      {"", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:\\boot.ini", std::nullopt},
      {"c:evil", std::nullopt},
      {"..\\evil", std::nullopt},
      {"www\\..\\..\\evil", std::nullopt},
      {"www/../x", std::nullopt},
      {"..", std::nullopt},
      {"www\\..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MemberPath(c.stored), c.path) << c.stored;
}

// Make writes a cabinet under the temp folder through the libgcab fixture and fails the test with
// the fixture's error text if that goes wrong. Target is two levels deep and absent beforehand, so
// extraction has to create the whole chain.
class Cabinet : public test::TempDirTest {
 protected:
  fs::path Make(const std::vector<CabMember>& members, CabCompression compression, const char* name = "test.cab") {
    fs::path cab = temp() / name;
    std::string error;
    EXPECT_TRUE(test::WriteCabinet(cab, members, compression, &error)) << error;
    return cab;
  }
  fs::path Target() const { return temp() / "new" / "instance"; }
};

TEST_F(Cabinet, UnpacksBothMethodsWithFoldersTimesAndReadOnly) {
  // The date is given once as broken-down local time for the cabinet and once as the matching
  // timestamp, so the comparison holds in the machine's own time zone.
  const std::tm stored = test::LocalDate(2021, 3, 4, 5, 6, 8);
  const std::time_t expected = test::LocalTimestamp(2021, 3, 4, 5, 6, 8);
  // Large enough to need more than one 32 KiB cabinet data block, so the file is put together from
  // several blocks.
  const std::string big(200000, 'z');
  for (CabCompression compression : {CabCompression::Stored, CabCompression::Mszip}) {
    SCOPED_TRACE(compression == CabCompression::Mszip ? "MSZIP" : "stored");
    const std::vector<CabMember> members = {
        {"index.html", "<p>hello</p>\n", 0x20, stored},
        {"www\\img\\logo.txt", big, 0x00, std::nullopt},
        {"data\\readme.txt", "read only\n", 0x21, std::nullopt},
    };
    fs::path cab = Make(members, compression);
    ASSERT_TRUE(ExtractCabinet(cab.string(), Target().string()));
    EXPECT_EQ(Listing(Target()), (std::vector<std::string>{"data", "data/readme.txt", "index.html", "www", "www/img",
                                                           "www/img/logo.txt"}));
    EXPECT_EQ(test::ReadFile(Target() / "index.html"), "<p>hello</p>\n");
    EXPECT_EQ(test::ReadFile(Target() / "www" / "img" / "logo.txt"), big);
    struct stat info {};
    ASSERT_EQ(::stat((Target() / "index.html").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, expected);
    ASSERT_EQ(::stat((Target() / "data" / "readme.txt").c_str(), &info), 0);
    // The member stored with 0x21 must come out with no write bit for anyone.
    EXPECT_EQ(info.st_mode & 0222, 0u);
    ASSERT_EQ(::stat((Target() / "www" / "img" / "logo.txt").c_str(), &info), 0);
    // The member stored with 0x00 must stay writable by its owner.
    EXPECT_NE(info.st_mode & S_IWUSR, 0u);
    // Dropping the whole "new" level lets the next round start again with no target, and it also
    // deletes a tree holding a read-only file.
    RemoveFolder((temp() / "new").string());
  }
}

TEST_F(Cabinet, ReplacesAFileOfTheSameName) {
  // The new content is shorter than the old one, so an exact match shows the file was truncated
  // and not just written over from its start.
  fs::path cab = Make({{"index.html", "new", 0x20, std::nullopt}}, CabCompression::Mszip);
  fs::create_directories(Target());
  test::WriteFile(Target() / "index.html", "old and longer");
  ASSERT_TRUE(ExtractCabinet(cab.string(), Target().string()));
  EXPECT_EQ(test::ReadFile(Target() / "index.html"), "new");
}

// Neither a text file nor a missing path may leave anything behind. The check is on "new", the
// first level Target would add.
TEST_F(Cabinet, SomethingElseThanACabinetWritesNothing) {
  test::WriteFile(temp() / "zelko.cab", "just text, no cabinet\n");
  EXPECT_FALSE(ExtractCabinet((temp() / "zelko.cab").string(), Target().string()));
  EXPECT_FALSE(ExtractCabinet((temp() / "missing.cab").string(), Target().string()));
  EXPECT_FALSE(fs::exists(temp() / "new"));
}

TEST_F(Cabinet, ANameLeadingOutOfTheTargetFailsItBeforeAnythingIsWritten) {
  // Each bad name comes after a good member, so finding only the cabinet in the temp folder shows
  // the names are checked before the first file is written.
  for (const char* bad : {"..\\escaped.txt", "www\\..\\..\\escaped.txt", "\\escaped.txt", "C:\\escaped.txt"}) {
    SCOPED_TRACE(bad);
    fs::path cab =
        Make({{"index.html", "fine", 0x20, std::nullopt}, {bad, "bad", 0x20, std::nullopt}}, CabCompression::Stored);
    EXPECT_FALSE(ExtractCabinet(cab.string(), Target().string()));
    EXPECT_EQ(Listing(temp()), std::vector<std::string>{"test.cab"});
    // Nothing may appear where the bad name would lead, neither above the temp folder nor at the
    // file system root.
    EXPECT_FALSE(fs::exists(temp().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/escaped.txt"));
  }
}

TEST_F(Cabinet, ALinkInTheTargetIsNotWrittenThrough) {
  fs::create_directories(Target());
  test::WriteFile(temp() / "outside.txt", "keep");
  // A link already in place under a member's name must make extraction fail, and the file it
  // points to keeps its content.
  fs::create_symlink(temp() / "outside.txt", Target() / "index.html");
  fs::path cab = Make({{"index.html", "overwritten", 0x20, std::nullopt}}, CabCompression::Stored);
  EXPECT_FALSE(ExtractCabinet(cab.string(), Target().string()));
  EXPECT_EQ(test::ReadFile(temp() / "outside.txt"), "keep");
}

class FolderTree : public test::TempDirTest {};

// A chain that already exists still succeeds. CreateParentFolders makes only the folders above the
// last component and fails for a bare name with no folder part. A plain file in the way fails the
// chain.
TEST_F(FolderTree, CreatesEveryMissingLevel) {
  fs::path deep = temp() / "one" / "two" / "three";
  EXPECT_TRUE(CreateDirectoryChain(deep.string()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(CreateDirectoryChain(deep.string()));
  EXPECT_TRUE(CreateParentFolders((temp() / "a" / "b" / "file.txt").string()));
  EXPECT_TRUE(fs::is_directory(temp() / "a" / "b"));
  EXPECT_FALSE(fs::exists(temp() / "a" / "b" / "file.txt"));
  EXPECT_FALSE(CreateParentFolders("file.txt"));
  test::WriteFile(temp() / "plain", "");
  EXPECT_FALSE(CreateDirectoryChain((temp() / "plain" / "below").string()));
}

TEST_F(FolderTree, DeletesFilesFoldersAndDotNames) {
  fs::path folder = temp() / "instance";
  fs::create_directories(folder / "data" / "email");
  test::WriteFile(folder / "data" / "email" / "1.eml", "x");
  test::WriteFile(folder / "index.html", "x");
  test::WriteFile(folder / "readonly.txt", "x");
  fs::permissions(folder / "readonly.txt", fs::perms::owner_read);
  // The read-only file inside must not stop the delete.
  EXPECT_TRUE(RemoveFolder(folder.string()));
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder / "www");
  // Names starting with a dot, at the top and two levels down, must go as well.
  test::WriteFile(folder / ".htaccess", "x");
  test::WriteFile(folder / "www" / "a.html", "x");
  fs::create_directories(folder / "data" / "email");
  test::WriteFile(folder / "data" / "email" / ".keep", "");
  EXPECT_TRUE(RemoveFolder(folder.string()));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(FolderTree, LinksAreRemovedAsLinksNeverFollowed) {
  fs::path outside = temp() / "outside";
  fs::create_directories(outside / "sub");
  test::WriteFile(outside / "keep.txt", "keep");
  test::WriteFile(outside / "sub" / "keep.txt", "keep");
  fs::path folder = temp() / "instance";
  fs::create_directories(folder / "data");
  fs::create_directory_symlink(outside, folder / "data" / "linked-folder");
  fs::create_symlink(outside / "keep.txt", folder / "linked-file");
  // Both the folder link and the file link vanish with the instance, while everything they point
  // at stays.
  EXPECT_TRUE(RemoveFolder(folder.string()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Listing(outside), (std::vector<std::string>{"keep.txt", "sub", "sub/keep.txt"}));

  // The instance folder itself a link: the link goes, its target stays.
  fs::create_directory_symlink(outside, temp() / "linked-instance");
  EXPECT_TRUE(RemoveFolder((temp() / "linked-instance").string()));
  EXPECT_FALSE(fs::is_symlink(temp() / "linked-instance"));
  EXPECT_EQ(Listing(outside).size(), 3u);
}

TEST_F(FolderTree, AFileOrNothingIsDeletedAsAFile) {
  test::WriteFile(temp() / "file", "x");
  // Given a plain file, DeleteFolderTree deletes it. Given a path that does not exist, it still
  // reports success.
  EXPECT_TRUE(DeleteFolderTree((temp() / "file").string()));
  EXPECT_FALSE(fs::exists(temp() / "file"));
  EXPECT_TRUE(DeleteFolderTree((temp() / "nothing").string()));
}

}  // namespace
}  // namespace zelko
