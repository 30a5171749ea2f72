// B-tree writer: validation, build/parse round trips with nested trees and
// every layout, atomic replacement of the file. Damaged images: see
// damaged_file_test.cpp.
#include "userdb/smbtree_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/temp_dir.h"
#include "tests/unit/userdb/tree_cases.h"

namespace zelko::userdb {
namespace {

// Segment 1 of each entry, in order; at() throws if an entry has no segment.
std::vector<std::string> Names(const std::vector<TreeEntry>& entries) {
  std::vector<std::string> names;
  for (const TreeEntry& e : entries) names.push_back(e.segments.at(0));
  return names;
}

TEST(SmbTreeWriter, RefusesWhatCannotBeStored) {
  struct Case {
    const char* what;
    TreeContents contents;
  };
  // The default format has segment 1 of 16 bytes, the other segments 0, and K = 16. So 17 letters
  // overflow segment 1, {16, 8} exceeds K by 8, and a segment 2 text has no segment to go in.
  TreeContents base;
  std::vector<Case> cases;
  cases.push_back({"duplicate key", base});
  cases.back().contents.entries = {Key("alice"), Key("bob"), Key("alice")};
  cases.push_back({"key longer than its segment", base});
  cases.back().contents.entries = {Key("abcdefghijklmnopq")};
  cases.push_back({"zero byte in a key", base});
  cases.back().contents.entries = {Key(std::string("a\0b", 3))};
  cases.push_back({"segment lengths beyond K", base});
  cases.back().contents.format.segmentLengths = {16, 8, 0, 0};
  cases.push_back({"version 3", base});
  cases.back().contents.format.version = 3;
  cases.push_back({"K of 0", base});
  cases.back().contents.format.keySize = 0;
  cases.push_back({"segment 2 text without segment 2", base});
  cases.back().contents.entries = {Key("a", 0, "b")};
  cases.push_back({"duplicate in a nested tree", base});
  cases.back().contents.entries = {Key("top")};
  cases.back().contents.entries[0].subtree = {Key("x"), Key("x")};
  // Each refusal must come with a non-empty reason.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(BuildTreeImage(c.contents, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// An empty tree is the 76-byte header alone: magic at 0, version digit at 10, root offset 0 at 16,
// root value at 32, segment 1 length at 36 and K at 52.
TEST(SmbTreeWriter, EmptyTreeHasRootZero) {
  TreeContents contents;
  contents.format.rootValue = 77;
  auto image = BuildTreeImage(contents, nullptr);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), smbtree::kHeaderSize);
  EXPECT_EQ(0, std::memcmp(image->data(), "mbtree", 6));
  EXPECT_EQ('2', (*image)[10]);
  EXPECT_EQ(0u, smbtree::LoadBE32(image->data() + 16));
  EXPECT_EQ(77u, smbtree::LoadBE32(image->data() + 32));
  EXPECT_EQ(16u, smbtree::LoadBE32(image->data() + 36));
  EXPECT_EQ(16u, smbtree::LoadBE32(image->data() + 52));
}

TEST(SmbTreeWriter, KeyAreaIsScrambled) {
  TreeContents contents;
  contents.entries = {Key("sysop")};
  auto image = BuildTreeImage(contents, nullptr);
  ASSERT_TRUE(image);
  // The 76-byte header, a 116-byte node header and eight slots of K = 16 give 320 bytes for a
  // one-key tree.
  ASSERT_EQ(image->size(), 76u + 116u + 8u * 16u);
  const std::uint8_t* node = image->data() + 76;
  EXPECT_EQ(1u, smbtree::LoadBE32(node + 12));  // key count
  // Each key byte is stored XORed with kScrambleMask.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(("sysop"[i]) ^ smbtree::kScrambleMask, node[116 + i]);
  EXPECT_EQ(0, node[116 + 5]);  // padding stays 0
}

struct LayoutCase {
  const char* name;
  smbtree::Layout layout;
  int version;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SmbTreeWriterLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SmbTreeWriterLayouts, RoundTripWithNestedTreesAndSegments) {
  TreeContents contents;
  contents.format.layout = GetParam().layout;
  contents.format.version = GetParam().version;
  contents.format.segmentLengths = {12, 4, 0, 0};
  contents.format.keySize = 20;
  contents.format.rootValue = 5;
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 1000, so i * 7919 % 1000 differs for every i below 1000. The 300
    // keys are therefore distinct and arrive unsorted: i = 1 gives k919 and i = 2 gives k838.
    // Segment 2 is i % 3 as text.
    TreeEntry e = Key("k" + std::to_string(i * 7919 % 1000), static_cast<std::uint32_t>(i), std::to_string(i % 3));
    e.secondValue = static_cast<std::uint32_t>(1000 + i);
    // i = 0, 50, ..., 250 gives six entries with 20-key subtrees, matching the count checked at
    // the end; n3 holds a third level.
    if (i % 50 == 0) {
      for (int j = 0; j < 20; ++j) e.subtree.push_back(Key("n" + std::to_string(j), static_cast<std::uint32_t>(j)));
      e.subtree[3].subtree = {Key("deep", 9)};
    }
    contents.entries.push_back(std::move(e));
  }
  std::string error;
  auto image = BuildTreeImage(contents, &error);
  ASSERT_TRUE(image) << error;
  auto back = ParseTreeImage(*image, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->format.layout, contents.format.layout);
  EXPECT_EQ(back->format.version, contents.format.version);
  EXPECT_EQ(back->format.segmentLengths, contents.format.segmentLengths);
  EXPECT_EQ(back->format.rootValue, 5u);
  ASSERT_EQ(back->entries.size(), 300u);
  // Parsing returns the entries in key order, whatever order they were added in.
  for (std::size_t i = 1; i < back->entries.size(); ++i) {
    EXPECT_LE(back->entries[i - 1].segments[0], back->entries[i].segments[0]);
  }
  std::size_t nested = 0;
  for (const TreeEntry& e : back->entries) {
    // The value is the original i, so the expected segment 2 and second value can be recomputed
    // from it.
    int i = static_cast<int>(e.value);
    EXPECT_EQ(e.segments.at(1), std::to_string(i % 3));
    EXPECT_EQ(e.secondValue, GetParam().layout == smbtree::Layout::Wide ? 1000u + e.value : 0u);
    if (!e.subtree.empty()) {
      ++nested;
      ASSERT_EQ(e.subtree.size(), 20u);
      // After sorting, subtree[0] is n0, which has no subtree. The loop then checks that some
      // entry, the one named n3, carries "deep".
      EXPECT_EQ(Names(e.subtree[0].subtree), std::vector<std::string>{});
      bool deep = false;
      for (const TreeEntry& s : e.subtree) deep = deep || Names(s.subtree) == std::vector<std::string>{"deep"};
      EXPECT_TRUE(deep);
    }
  }
  EXPECT_EQ(nested, 6u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SmbTreeWriterLayouts,
                         ::testing::Values(LayoutCase{"narrow2", smbtree::Layout::Narrow, 2},
                                           LayoutCase{"narrow1", smbtree::Layout::Narrow, 1},
                                           LayoutCase{"wide", smbtree::Layout::Wide, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

class SmbTreeWriterFile : public zelko::test::TempDirTest {};

// Only tree.db may remain in the folder afterwards, so no temporary file is left beside it.
TEST_F(SmbTreeWriterFile, WriteReplacesAtomicallyAndLeavesNoTemporaryFile) {
  std::filesystem::path path = temp() / "tree.db";
  zelko::test::WriteFile(path, "old");
  TreeContents contents;
  contents.entries = {Key("a"), Key("b")};
  std::string error;
  ASSERT_TRUE(WriteTreeFile(path, contents, &error)) << error;
  auto back = ReadTreeFile(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(Names(back->entries), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(temp())) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"tree.db"});
}

TEST_F(SmbTreeWriterFile, FailedWriteKeepsTheOldFile) {
  std::filesystem::path path = temp() / "tree.db";
  zelko::test::WriteFile(path, "old");
  TreeContents contents;
  // Duplicate keys fail validation, and the old content must still be in the file.
  contents.entries = {Key("a"), Key("a")};
  std::string error;
  EXPECT_FALSE(WriteTreeFile(path, contents, &error));
  EXPECT_EQ(zelko::test::ReadFile(path), "old");
  // A missing parent folder is not created, and the reason names the path.
  EXPECT_FALSE(WriteTreeFile(temp() / "missing" / "tree.db", TreeContents{}, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace zelko::userdb
