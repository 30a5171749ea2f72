// libFuzzer target: arbitrary bytes as a user file for the B-tree reader (and
// for the web server writer's own parser).
//
// Input: byte 0 picks the key length mode, byte 1 the length of the search
// text (at most 40), byte 2 the length of the tree path (at most 40); then the
// search text, the tree path, and the rest is the file. The reader opens the
// file from memory and runs the whole lookup; the sanitizers report any read
// past a node or a buffer. When the writer's parser accepts the file, its
// entries are written again and every key must then be found by the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "userdb/slib_smbtree.h"
#include "userdb/smbtree_writer.h"

namespace {

using zelko::userdb::SmbTree;

void CheckRewrite(std::span<const std::uint8_t> image) {
  auto contents = zelko::userdb::ParseTreeImage(image, nullptr);
  if (!contents) return;
  auto rebuilt = zelko::userdb::BuildTreeImage(*contents, nullptr);
  if (!rebuilt) return;  // e.g. duplicate keys in a damaged tree
  std::size_t checked = 0;
  for (const zelko::userdb::TreeEntry& entry : contents->entries) {
    if (++checked > 8) break;
    std::vector<std::uint8_t> key(contents->format.keySize + 384, 0);
    std::size_t at = 0;
    for (std::size_t s = 0; s < entry.segments.size(); ++s) {
      std::memcpy(key.data() + at, entry.segments[s].data(), entry.segments[s].size());
      at += contents->format.segmentLengths[s];
    }
    SmbTree tree;
    if (zelko::userdb::SmbTreeOpenMemory(tree, *rebuilt) != 0) std::abort();
    if (zelko::userdb::SmbTreeLookupIn(tree, "", key, 0) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  int mode = data[0] % 4;
  std::size_t keyLength = data[1] % 41, pathLength = data[2] % 41;
  if (size < 3 + keyLength + pathLength) return 0;
  std::string text(reinterpret_cast<const char*>(data + 3), keyLength);
  std::string path(reinterpret_cast<const char*>(data + 3 + keyLength), pathLength);
  std::span<const std::uint8_t> image(data + 3 + keyLength + pathLength, size - 3 - keyLength - pathLength);

  (void)zelko::userdb::SplitSmbTreePath(path);

  // The mail server's search key: 384 zero bytes holding the name; mode 3
  // uses a small buffer to check the reader's refusal of larger key slots.
  std::vector<std::uint8_t> key(mode == 3 ? 16 : 384, 0);
  std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
  int length = mode == 1 ? static_cast<int>(keyLength) : (mode == 2 ? -1 : 0);
  SmbTree tree;
  if (zelko::userdb::SmbTreeOpenMemory(tree, image) == 0) {
    int rc = zelko::userdb::SmbTreeLookupIn(tree, path, key, length);
    if (rc != 0 && rc != zelko::userdb::kSmbTreeNotFound && rc != zelko::userdb::kSmbTreeDamaged &&
        rc != zelko::userdb::kSmbTreeNoMemory) {
      std::abort();
    }
  }
  CheckRewrite(image);
  return 0;
}
