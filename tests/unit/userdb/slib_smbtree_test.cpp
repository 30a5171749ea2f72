// slib_smbtree: the parser part (key comparison, position search, path
// splitting), lookups in files made by the writer for every layout, nested
// trees, and random damage, which must give -13 without reading past a node
// or a buffer (the tests run under AddressSanitizer). The table of damaged
// files for both readers is in damaged_file_test.cpp.
#include "userdb/slib_smbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/temp_dir.h"
#include "tests/unit/userdb/tree_cases.h"
#include "userdb/smbtree_writer.h"

namespace zelko::userdb {
namespace {

// ---- Parser part ------------------------------------------------------------

TEST(SmbTreeParser, CompareKeysBySegments) {
  // One comparison: keys a and b, the four segment lengths that split a key into consecutive byte
  // ranges, and the order expected for a against b.
  struct Case {
    const char* what;
    std::string a, b;
    SegmentLengths lengths;
    KeyOrder expected;
  };
  using std::string;
  // With {4, 0, 2, 0}, bytes 0 to 3 ("ab\0\0" in both keys) are compared, then the comparison
  // stops at the zero-length segment 2, so x against z in segment 3 never counts and the result is
  // Equal. With {1, 1, 1, 1}, segment 4 is byte 3 alone, so "abcd" against "abce" gives Less.
  // "\x80" above "A" shows that bytes compare as unsigned.
  const std::vector<Case> cases = {
      {"equal", "abc", "abc", {8, 0, 0, 0}, KeyOrder::Equal},
      {"first byte decides", "abd", "abc", {8, 0, 0, 0}, KeyOrder::Greater},
      {"shorter is less", "ab", "abc", {8, 0, 0, 0}, KeyOrder::Less},
      {"case counts", "Alice", "alice", {8, 0, 0, 0}, KeyOrder::Less},
      {"bytes are unsigned", "\x80", "A", {8, 0, 0, 0}, KeyOrder::Greater},
      {"only the segment length counts", "abcX", "abcY", {3, 0, 0, 0}, KeyOrder::Equal},
      {"both zero ends the segment", string("ab\0X", 4), string("ab\0Y", 4), {8, 0, 0, 0}, KeyOrder::Equal},
      {"segment 1 of length 0 compares nothing", "a", "b", {0, 0, 0, 0}, KeyOrder::Equal},
      {"segment 2 decides", string("ab\0\0x", 5), string("ab\0\0y", 5), {4, 4, 0, 0}, KeyOrder::Less},
      {"segment 2 length 0 ends before 3", string("ab\0\0xy", 6), string("ab\0\0zz", 6), {4, 0, 2, 0}, KeyOrder::Equal},
      {"segment 4 decides", "abcd", "abce", {1, 1, 1, 1}, KeyOrder::Less},
  };
  for (const Case& c : cases) {
    // Both keys are zero-padded to 16 bytes, so "ab" against "abc" meets 0 against 'c' at byte 2
    // and comes out Less.
    Bytes a = SearchKey(c.a, 16), b = SearchKey(c.b, 16);
    EXPECT_EQ(CompareSmbTreeKeys(a, b, c.lengths), c.expected) << c.what;
  }
  // The extent sums the segment lengths up to the first zero one: 16 followed by 0 gives 16, while
  // 16 + 4 + 5 before the 0 gives 25.
  EXPECT_EQ(ComparedKeyExtent({16, 0, 5, 5}), 16u);
  EXPECT_EQ(ComparedKeyExtent({16, 4, 5, 0}), 25u);
}

// A decoded narrow node holding `keys` (K = 8).
Bytes DecodedNode(const std::vector<std::string>& keys, const smbtree::NodeGeometry& g) {
  Bytes node(g.nodeSize, 0);
  std::uint32_t n = static_cast<std::uint32_t>(keys.size());
  std::memcpy(node.data() + 4 * smbtree::kCountWord, &n, 4);
  for (std::size_t i = 0; i < keys.size(); ++i)
    std::memcpy(node.data() + g.keyAreaStart + i * g.keySize, keys[i].data(), keys[i].size());
  return node;
}

TEST(SmbTreeParser, PositionIsTheFirstKeyNotLess) {
  // Narrow layout with K = 8, so each key slot is 8 bytes and a segment 1 of length 8 covers all
  // of it.
  smbtree::NodeGeometry g = smbtree::GeometryFor(smbtree::Layout::Narrow, 2, 8);
  SegmentLengths lengths{8, 0, 0, 0};
  struct Case {
    std::vector<std::string> keys;
    std::string search;
    std::size_t expected;
  };
  // The position is the number of keys less than the search key, from 0 before the first key to
  // the count after the last. Among b, d, f, the key c gives 1 and g gives 3. Among a to h, "cc"
  // sorts after "c" and before "d", giving 3.
  const std::vector<Case> cases = {
      {{}, "m", 0},
      {{"b", "d", "f"}, "a", 0},
      {{"b", "d", "f"}, "b", 0},
      {{"b", "d", "f"}, "c", 1},
      {{"b", "d", "f"}, "d", 1},
      {{"b", "d", "f"}, "e", 2},
      {{"b", "d", "f"}, "f", 2},
      {{"b", "d", "f"}, "g", 3},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "g", 6},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "cc", 3},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "z", 8},
  };
  for (const Case& c : cases) {
    Bytes node = DecodedNode(c.keys, g);
    // The search key is padded to K = 8 bytes to match the slots.
    EXPECT_EQ(SmbTreeKeyPosition(SmbTreeNodeView(node, g), SearchKey(c.search, 8), lengths), c.expected) << c.search;
  }
}

TEST(SmbTreeParser, SplitTreePath) {
  struct Case {
    std::string path;
    std::vector<std::string> expected;
  };
  // '/' separates components and '^' escapes a following '/' or '^'. So "/a^^/b" turns "^^" into
  // '^' and then splits, giving "a^" and "b", while "/a^//b" turns "^/" into '/' before the split,
  // giving "a/" and "b". A '^' before any other byte or at the end is kept. A leading '/' is
  // optional, and doubled or trailing slashes yield empty components.
  const std::vector<Case> cases = {
      {"/a^/b", {"a/b"}}, {"/a/b", {"a", "b"}}, {"a/b", {"a", "b"}}, {"/a^^b", {"a^b"}},      {"/a^^/b", {"a^", "b"}},
      {"/^x^", {"^x^"}},  {"//a", {"", "a"}},   {"/a/", {"a", ""}},  {"/a^//b", {"a/", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitSmbTreePath(c.path), c.expected) << c.path;
}

TEST(SmbTreeParser, HeaderAndVersionDigit) {
  Bytes image = Build(Users({"a"}));
  // The header is 76 bytes, so 75 bytes are refused; the writer places the root node right after
  // the header, at offset 76.
  EXPECT_FALSE(ParseSmbTreeHeader(std::span(image).first(75)));
  auto header = ParseSmbTreeHeader(image);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 2);
  EXPECT_EQ(header->keySize, 16u);
  EXPECT_EQ(header->rootNode, 76u);
  // Only the digits '2' to '9' mean version 2; '0', '1' and any non-digit byte all read as version
  // 1.
  const std::vector<std::pair<char, int>> digits = {{'0', 1}, {'1', 1}, {'2', 2}, {'3', 2},
                                                    {'9', 2}, {'x', 1}, {' ', 1}};
  for (auto [byte, version] : digits) {
    image[smbtree::kVersionOffset] = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(ParseSmbTreeHeader(image)->version, version) << byte;
  }
}

// Byte 15 is the low byte of word 3, the key count; 9 exceeds the eight key slots of a node.
TEST(SmbTreeParser, DecodeRefusesWrongSizeAndMoreThanEightKeys) {
  smbtree::NodeGeometry g = smbtree::GeometryFor(smbtree::Layout::Narrow, 2, 16);
  Bytes node(g.nodeSize, 0);
  node[15] = 9;  // key count, big-endian
  EXPECT_FALSE(DecodeSmbTreeNode(node, g));
  Bytes shortNode(g.nodeSize - 1, 0);
  EXPECT_FALSE(DecodeSmbTreeNode(shortNode, g));
  Bytes good(g.nodeSize, 0);
  good[15] = 8;
  // Offset 116 is the first byte of key slot 0 in this geometry. Decoding works in place on the
  // buffer, so after the call it holds the plain 'a'.
  good[116] = 'a' ^ smbtree::kScrambleMask;
  good[117] = smbtree::kScrambleMask;
  ASSERT_TRUE(DecodeSmbTreeNode(good, g));
  EXPECT_EQ(SmbTreeNodeView(good, g).Count(), 8u);
  EXPECT_EQ(good[116], 'a');
  EXPECT_EQ(good[117], smbtree::kScrambleMask);  // the mask itself is stored as it is
}

// ---- Files ---------------------------------------------------------------------

class SmbTreeFile : public zelko::test::TempDirTest {
 protected:
  // Writes the image under the given name in the test folder and returns its path. Reusing a name
  // overwrites the earlier file, as every call in OpenFailures does.
  std::string Put(const Bytes& bytes, const std::string& name = "user.db") {
    std::filesystem::path path = temp() / name;
    zelko::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path.string();
  }
  // keyLength 0 compares with the file's segment lengths; a positive value compares segment 1
  // alone over that many bytes.
  int Lookup(const std::string& path, std::string_view name, std::string_view treePath = "", int keyLength = 0) {
    Bytes key = SearchKey(name);
    return SmbTreeLookup(path, treePath, key, keyLength);
  }
};

TEST_F(SmbTreeFile, OpenFailures) {
  SmbTree tree;
  // An empty path, a missing file and a folder all give kSmbTreeNoFile. A file that exists but
  // whose header is short, empty or wrongly marked gives kSmbTreeDamaged.
  EXPECT_EQ(SmbTreeOpen(tree, "", 0), kSmbTreeNoFile);
  EXPECT_EQ(SmbTreeOpen(tree, (temp() / "missing.db").string(), 0), kSmbTreeNoFile);
  EXPECT_EQ(SmbTreeOpen(tree, temp().string(), 0), kSmbTreeNoFile);  // a folder
  Bytes image = Build(Users({"alice"}));
  EXPECT_EQ(SmbTreeOpen(tree, Put(Bytes(image.begin(), image.begin() + 75)), 0), kSmbTreeDamaged);
  EXPECT_EQ(SmbTreeOpen(tree, Put(Bytes{}), 0), kSmbTreeDamaged);
  Bytes wrongMagic = image;
  std::memcpy(wrongMagic.data(), "mbtreX", 6);
  EXPECT_EQ(SmbTreeOpen(tree, Put(wrongMagic), 0), kSmbTreeDamaged);
  EXPECT_FALSE(tree.file.valid());  // closed again after the failure
  // The same SmbTree can be opened again, after a failure as well as after a success.
  EXPECT_EQ(SmbTreeOpen(tree, Put(image), 0), kSmbTreeOk);
  EXPECT_EQ(SmbTreeOpen(tree, Put(image), 2), kSmbTreeOk);
  EXPECT_EQ(SmbTreeClose(tree), 0);
}

// An empty tree has root offset 0, so every lookup ends NotFound, even for the empty key.
TEST_F(SmbTreeFile, EmptyTreeFindsNothing) {
  std::string path = Put(Build(Users({})));
  for (const char* name : {"", "sysop", "a"}) EXPECT_EQ(Lookup(path, name), kSmbTreeNotFound) << name;
}

TEST_F(SmbTreeFile, FindsKeysOfInnerNodesCaseSensitivelyAndZeroPadded) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("user" + std::to_string(i));
  Bytes image = Build(Users(names));
  std::string path = Put(image);
  // The root of 100 keys is an inner node; its keys must be found there.
  smbtree::NodeGeometry g = smbtree::GeometryFor(smbtree::Layout::Narrow, 2, 16);
  // Offset 16 holds the root node offset. 100 keys need more than one node of eight, so the root
  // is an inner node, which a nonzero child 0 confirms.
  std::uint32_t root = smbtree::LoadBE32(image.data() + 16);
  Bytes rootNode(image.begin() + root, image.begin() + root + g.nodeSize);
  ASSERT_TRUE(DecodeSmbTreeNode(rootNode, g));
  SmbTreeNodeView view(rootNode, g);
  ASSERT_GT(view.Count(), 0u);
  ASSERT_NE(view.Child(0), 0u);
  // The decoded key is zero-padded, so it reads as a C string.
  std::string inner(reinterpret_cast<const char*>(view.Key(0).data()));
  SmbTree tree;
  ASSERT_EQ(SmbTreeOpen(tree, path, 0), 0);
  NodeBuffer buffer;
  ASSERT_EQ(SmbTreeFind(tree, buffer, SearchKey(inner)), kSmbTreeOk);
  EXPECT_EQ(tree.foundNode, root);
  EXPECT_EQ(tree.foundIndex, 0u);
  EXPECT_EQ(tree.currentNode, 0u);  // the key's (empty) subtree
  SmbTreeClose(tree);

  EXPECT_EQ(Lookup(path, "user42"), kSmbTreeOk);
  EXPECT_EQ(Lookup(path, "USER42"), kSmbTreeNotFound);
  // user4 is itself a name (i = 4), while "user" and "user420" only share a prefix with names, and
  // "USER42" differs in case.
  EXPECT_EQ(Lookup(path, "user4"), kSmbTreeOk);
  EXPECT_EQ(Lookup(path, "user"), kSmbTreeNotFound);
  EXPECT_EQ(Lookup(path, "user420"), kSmbTreeNotFound);
}

// With segments {8, 8} and K = 20, a successful lookup overwrites the caller's key with the whole
// found slot.
TEST_F(SmbTreeFile, LookupCopiesTheFoundSlotAndHonoursTheKeyLength) {
  TreeContents contents;
  contents.format.segmentLengths = {8, 8, 0, 0};
  contents.format.keySize = 20;
  contents.entries = {Key("bob", 1, "home"), Key("bob", 2, "work"), Key("carol", 3, "home")};
  std::string path = Put(Build(contents));
  Bytes key = SearchKey("bob");
  std::memcpy(key.data() + 8, "work", 4);
  // The key names bob with segment 2 "work", which only the second bob entry matches; after the
  // lookup the buffer holds that entry's slot.
  ASSERT_EQ(SmbTreeLookup(path, "", key, 0), kSmbTreeOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data() + 8)), "work");
  // No entry has segment 2 "play", so matching the name bob alone is not enough.
  std::memcpy(key.data() + 8, "play", 4);
  EXPECT_EQ(SmbTreeLookup(path, "", key, 0), kSmbTreeNotFound);
  // A key length compares segment 1 alone over that many bytes.
  Bytes any = SearchKey("carolXYZ");
  // Only "carol" matches in the first 5 bytes. Copying its slot turns "XYZ" into the slot's zero
  // padding at bytes 5 to 7.
  ASSERT_EQ(SmbTreeLookup(path, "", any, 5), kSmbTreeOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(any.data())), "carol");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(any.data() + 8)), "home");
  EXPECT_EQ(any[16], 0);  // K bytes copied, no more
  EXPECT_EQ(any[20], 0);
}

// bob is the second entry, so Users gives it value 2. The second value 99 is reported only for the
// Wide layout; Narrow reports 0.
TEST_F(SmbTreeFile, WideLayoutReportsTheSecondValue) {
  for (smbtree::Layout layout : {smbtree::Layout::Wide, smbtree::Layout::Narrow}) {
    TreeContents contents = Users({"alice", "bob"});
    contents.format.layout = layout;
    contents.entries[1].secondValue = 99;
    SmbTree tree;
    ASSERT_EQ(SmbTreeOpen(tree, Put(Build(contents)), 0), 0);
    NodeBuffer buffer;
    ASSERT_EQ(SmbTreeFind(tree, buffer, SearchKey("bob")), 0);
    EXPECT_EQ(tree.foundValue, 2u);
    EXPECT_EQ(tree.foundSecondValue, layout == smbtree::Layout::Wide ? 99u : 0u);
  }
}

TEST_F(SmbTreeFile, DescendsIntoNestedTrees) {
  TreeContents contents;
  // Segment 1 is 8 bytes and segment 2 is 4, so K = 12; rootValue is what a descent to the top
  // reports.
  contents.format.segmentLengths = {8, 4, 0, 0};
  contents.format.keySize = 12;
  contents.format.rootValue = 1234;
  TreeEntry a = Key("a", 10, "x");
  a.subtree = {Key("b", 20, "x"), Key("c", 30, "x")};
  a.subtree[0].subtree = {Key("deep", 40, "y")};
  TreeEntry slash = Key("a/b", 50, "x");
  slash.subtree = {Key("inner", 60, "z")};
  TreeEntry caret = Key("a^b", 70, "x");
  // The 30 fillers make 33 top-level keys, more than fit in one node of eight, so the top tree
  // spans several nodes.
  for (int i = 0; i < 30; ++i) contents.entries.push_back(Key("f" + std::to_string(i), 0, "x"));
  contents.entries.push_back(a);
  contents.entries.push_back(slash);
  contents.entries.push_back(caret);
  std::string path = Put(Build(contents));

  SmbTree tree;
  ASSERT_EQ(SmbTreeOpen(tree, path, 0), 0);
  // The empty path and a lone "/" both stay at the top: currentNode is the root and foundValue is
  // the root value.
  for (std::string_view empty : {"", "/"}) {
    ASSERT_EQ(SmbTreeDescend(tree, empty), 0);
    EXPECT_EQ(tree.foundValue, 1234u);
    EXPECT_EQ(tree.currentNode, tree.header.rootNode);
  }
  ASSERT_EQ(SmbTreeDescend(tree, "/a/b"), 0);  // components compare segment 1 only
  EXPECT_EQ(tree.foundValue, 20u);
  EXPECT_EQ(tree.header.segmentLengths, (SegmentLengths{8, 4, 0, 0}));  // restored
  NodeBuffer buffer;
  // Inside the subtree of b, "deep" must also match segment 2, so "y" is written at byte 8, where
  // segment 2 starts.
  Bytes deep = SearchKey("deep");
  std::memcpy(deep.data() + 8, "y", 1);
  ASSERT_EQ(SmbTreeFind(tree, buffer, deep), 0);
  EXPECT_EQ(tree.foundValue, 40u);
  SmbTreeClose(tree);

  Bytes inner = SearchKey("inner");
  inner[8] = 'z';
  // The escaped "^/" makes "a/b" a single component, naming the top-level key "a/b", whose subtree
  // holds "inner".
  EXPECT_EQ(SmbTreeLookup(path, "/a^/b", inner, 0), 0);
  inner = SearchKey("inner");
  inner[8] = 'z';
  EXPECT_EQ(SmbTreeLookup(path, "/a/b", inner, 0), kSmbTreeNotFound);  // "inner" is not under a, b
  // Key length 1 compares only the first byte of segment 1, so c is found under a without giving
  // its segment 2.
  EXPECT_EQ(Lookup(path, "c", "/a", 1), 0);
  EXPECT_EQ(Lookup(path, "c", "/nope", 1), kSmbTreeNotFound);
  EXPECT_EQ(Lookup(path, "b", "/a^^b", 1), kSmbTreeNotFound);  // a^b has no subtree
  // The unescaped "a^b" is an ordinary 3-byte key at the top level.
  EXPECT_EQ(Lookup(path, "a^b", "", 3), 0);
  EXPECT_EQ(Lookup(path, "c", "/a//b", 1), 0);  // the descent ends at the empty component
}

// One writer layout and header version for the parameterized round trip. PrintTo and the name
// generator below make test names and failure messages show the case name.
struct LayoutCase {
  const char* name;
  smbtree::Layout layout;
  int version;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SmbTreeRoundTrip : public zelko::test::TempDirTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SmbTreeRoundTrip, ThousandKeysFromWriterToReader) {
  TreeContents contents;
  contents.format.layout = GetParam().layout;
  contents.format.version = GetParam().version;
  // The seed is fixed, so the keys are the same on every run. The "_i" suffix keeps all 1000 keys
  // distinct whatever the random part gives.
  std::mt19937 random(7);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    TreeEntry e = Key("u" + std::to_string(random() % 100000000) + "_" + std::to_string(i), i);
    e.secondValue = i * 3;
    contents.entries.push_back(std::move(e));
  }
  std::filesystem::path path = temp() / "user.db";
  std::string error;
  ASSERT_TRUE(WriteTreeFile(path, contents, &error)) << error;
  SmbTree tree;
  NodeBuffer buffer;
  for (const TreeEntry& e : contents.entries) {
    // SmbTreeFind starts at currentNode, which a successful find moves to the found key's subtree.
    // The tree is therefore opened again before each search, so that each search starts from the
    // root.
    ASSERT_EQ(SmbTreeOpen(tree, path.string(), 0), 0);
    ASSERT_EQ(SmbTreeFind(tree, buffer, SearchKey(e.segments[0])), 0) << e.segments[0];
    EXPECT_EQ(tree.foundValue, e.value);
    EXPECT_EQ(tree.foundSecondValue, GetParam().layout == smbtree::Layout::Wide ? e.value * 3 : 0u);
    ASSERT_EQ(SmbTreeOpen(tree, path.string(), 0), 0);
    // The name with one byte appended must not match, because the comparison covers the whole
    // 16-byte segment.
    EXPECT_EQ(SmbTreeFind(tree, buffer, SearchKey(e.segments[0] + "x")), kSmbTreeNotFound);
  }
  // Every stored key has the form u<digits>_<index>, so none of these can match.
  for (const char* absent : {"", "a", "u", "zzz"}) {
    Bytes key = SearchKey(absent);
    EXPECT_EQ(SmbTreeLookup(path.string(), "", key, 0), kSmbTreeNotFound) << absent;
  }
}

// The third argument names each instance after its case, for example
// Layouts/SmbTreeRoundTrip.ThousandKeysFromWriterToReader/wide.
INSTANTIATE_TEST_SUITE_P(Layouts, SmbTreeRoundTrip,
                         ::testing::Values(LayoutCase{"narrow2", smbtree::Layout::Narrow, 2},
                                           LayoutCase{"narrow1", smbtree::Layout::Narrow, 1},
                                           LayoutCase{"wide", smbtree::Layout::Wide, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged files --------------------------------------------------------------

TEST_F(SmbTreeFile, ErrorFlagIsSticky) {
  Bytes image = Build(Users({"a", "b"}));
  Bytes damaged = image;
  // Root offset 50 points inside the 76-byte header. Open still succeeds, and the damage shows
  // only when the find reads the root.
  smbtree::StoreBE32(damaged.data() + 16, 50);
  SmbTree tree;
  ASSERT_EQ(SmbTreeOpen(tree, Put(damaged), 0), 0);
  NodeBuffer buffer;
  EXPECT_EQ(SmbTreeFind(tree, buffer, SearchKey("a")), kSmbTreeDamaged);
  EXPECT_TRUE(tree.error);
  tree.currentNode = 76;  // even a sound node is not read any more
  EXPECT_EQ(SmbTreeFind(tree, buffer, SearchKey("a")), kSmbTreeDamaged);
  // Once the flag is set, descending is refused too, even to the top, while closing still
  // succeeds.
  EXPECT_EQ(SmbTreeDescend(tree, ""), kSmbTreeDamaged);
  EXPECT_EQ(SmbTreeDescend(tree, "/a"), kSmbTreeDamaged);
  EXPECT_EQ(SmbTreeClose(tree), 0);
}

TEST_F(SmbTreeFile, SmallKeyBufferIsRefused) {
  std::string path = Put(Build(Users({"alice"})));
  Bytes small = SearchKey("alice", 8);  // K is 16
  EXPECT_EQ(SmbTreeLookup(path, "", small, 0), kSmbTreeDamaged);
  EXPECT_EQ(SmbTreeLookup(path, "", small, 5), kSmbTreeDamaged);
}

// Wide layout with 60 keys. k0, k10, ..., k50 each carry a two-key subtree, so "/k10" is a real
// path.
TEST(SmbTreeMemory, RandomDamageNeverReadsPastTheData) {
  TreeContents contents;
  contents.format.layout = smbtree::Layout::Wide;
  for (int i = 0; i < 60; ++i) {
    TreeEntry e = Key("k" + std::to_string(i), static_cast<std::uint32_t>(i));
    if (i % 10 == 0) e.subtree = {Key("s1"), Key("s2")};
    contents.entries.push_back(std::move(e));
  }
  const Bytes image = Build(contents);
  std::mt19937 random(1);
  int codes[16] = {};
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = image;
    // Each round flips 1 to 4 random bytes, XORing each with 1 to 255 so every chosen byte
    // changes. Every seventh round also cuts the image to a random shorter length.
    for (int flips = 1 + round % 4; flips > 0; --flips)
      damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    if (round % 7 == 0) damaged.resize(random() % damaged.size());
    SmbTree tree;
    // Images whose header is refused are skipped; only images that open go on to a lookup.
    if (SmbTreeOpenMemory(tree, damaged) != 0) continue;
    // k60 to k69 do not exist, so absent keys are tried as well.
    Bytes key = SearchKey("k" + std::to_string(random() % 70));
    int rc = SmbTreeLookupIn(tree, round % 3 == 0 ? "/k10" : "", key, 0);
    ASSERT_TRUE(rc == 0 || rc == kSmbTreeNotFound || rc == kSmbTreeDamaged) << rc;
    // Return codes are zero or negative and are counted here by their absolute value.
    codes[-rc]++;
  }
  EXPECT_GT(codes[0], 0);
  // codes[13] counts kSmbTreeDamaged results; the rounds must produce at least one success and at
  // least one damage report.
  EXPECT_GT(codes[13], 0);
}

}  // namespace
}  // namespace zelko::userdb
