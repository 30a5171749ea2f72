// Damaged user files, one table for both ways in: the lookup reader
// (slib_smbtree, on a file and on memory) must answer -13 without reading
// past a node or a buffer (the tests run under AddressSanitizer), and the
// whole-file reader must refuse the file with a reason.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/unit/userdb/tree_cases.h"
#include "userdb/slib_smbtree.h"
#include "userdb/smbtree_contents.h"

namespace zelko::userdb {
namespace {

class DamagedFile : public zelko::test::TempDirTest {
 protected:
  std::string Put(const Bytes& bytes) {
    std::filesystem::path path = temp() / "user.db";
    zelko::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path.string();
  }
  static int LookupFile(const std::string& path, std::string_view name, std::string_view treePath = "") {
    Bytes key = SearchKey(name);
    return SmbTreeLookup(path, treePath, key, 0);
  }
  static int LookupMemory(const Bytes& image, std::string_view name) {
    SmbTree tree;
    int rc = SmbTreeOpenMemory(tree, image);
    if (rc != kSmbTreeOk) return rc;
    Bytes key = SearchKey(name);
    return SmbTreeLookupIn(tree, "", key, 0);
  }
};

TEST_F(DamagedFile, BothReadersRefuseIt) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
  const Bytes image = Build(Users(names));
  const std::uint32_t root = smbtree::LoadBE32(image.data() + smbtree::kRootNodeOffset);
  const std::size_t nodeSize = smbtree::kNarrowKeyAreaStart + 8 * 16;
  auto word = [](Bytes& b, std::size_t at, std::uint32_t v) { smbtree::StoreBE32(b.data() + at, v); };
  auto allChildren = [&](Bytes& b, std::uint32_t to) {
    for (int c = 0; c <= 8; ++c) word(b, root + 16 + 4 * c, to);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // The descent compares segment 1 alone, so damage of segment 2 shows only
    // in the find below the path, whose tree is empty here.
    int underPath = kSmbTreeDamaged;
  };
  const std::vector<Case> cases = {
      {"empty file", [](Bytes& b) { b.clear(); }},
      {"shorter than the header", [](Bytes& b) { b.resize(75); }},
      {"unknown magic", [](Bytes& b) { std::memcpy(b.data(), "mbtreX", 6); }},
      {"root offset 1", [&](Bytes& b) { word(b, 16, 1); }},
      {"root offset 40", [&](Bytes& b) { word(b, 16, 40); }},
      {"root offset 75", [&](Bytes& b) { word(b, 16, 75); }},
      {"root past the end", [&](Bytes& b) { word(b, 16, static_cast<std::uint32_t>(b.size())); }},
      {"root near 4 GiB", [&](Bytes& b) { word(b, 16, 0xFFFFFFF0u); }},
      {"child offset 75", [&](Bytes& b) { allChildren(b, 75); }},
      {"children loop to the root", [&](Bytes& b) { allChildren(b, root); }},
      {"nine keys", [&](Bytes& b) { word(b, root + 12, 9); }},
      {"count 0xFFFFFFFF", [&](Bytes& b) { word(b, root + 12, 0xFFFFFFFFu); }},
      {"K above the search key", [&](Bytes& b) { word(b, 52, 400); }},
      {"K huge", [&](Bytes& b) { word(b, 52, 0xFFFFFFFFu); }},
      {"segment 1 above K", [&](Bytes& b) { word(b, 36, 17); }},
      {"segment 1 huge", [&](Bytes& b) { word(b, 36, 0x80000000u); }},
      {"segments 1 and 2 above K", [&](Bytes& b) { word(b, 40, 1); }, kSmbTreeNotFound},
      {"segment 2 huge", [&](Bytes& b) { word(b, 40, 0xFFFFFFFFu); }, kSmbTreeNotFound},
      {"truncated root", [&](Bytes& b) { b.resize(root + nodeSize / 2); }},
  };
  for (const Case& c : cases) {
    Bytes damaged = image;
    c.damage(damaged);
    std::string path = Put(damaged);
    for (const char* name : {"n0", "n25", "n9", "zzz", "a"}) {
      EXPECT_EQ(LookupFile(path, name), kSmbTreeDamaged) << c.what << " " << name;
      EXPECT_EQ(LookupMemory(damaged, name), kSmbTreeDamaged) << c.what << " " << name;
    }
    EXPECT_EQ(LookupFile(path, "x", "/n3"), c.underPath) << c.what;
    std::string error;
    EXPECT_FALSE(ReadTreeFile(path, &error)) << c.what;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
  }
}

// The last node written loses its last byte: the lookup fails only for keys
// whose search reaches that node; the whole-file reader refuses the file.
TEST_F(DamagedFile, TruncatedLeafFailsOnlyForKeysThere) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(10 + i));
  Bytes image = Build(Users(names));
  image.resize(image.size() - 1);
  std::string path = Put(image);
  int damaged = 0, found = 0;
  for (const std::string& name : names) {
    int rc = LookupFile(path, name);
    EXPECT_TRUE(rc == kSmbTreeOk || rc == kSmbTreeDamaged) << name << " " << rc;
    (rc == kSmbTreeOk ? found : damaged)++;
  }
  EXPECT_GT(damaged, 0);
  EXPECT_GT(found, 0);
  EXPECT_FALSE(ReadTreeFile(path, nullptr));
}

// A folder where the file should be: no file for the lookup, a reason for
// the whole-file reader.
TEST_F(DamagedFile, FolderInsteadOfFile) {
  std::filesystem::create_directories(temp() / "user.db");
  std::string path = (temp() / "user.db").string();
  EXPECT_EQ(LookupFile(path, "sysop"), kSmbTreeNoFile);
  std::string error;
  EXPECT_FALSE(ReadTreeFile(path, &error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace zelko::userdb
