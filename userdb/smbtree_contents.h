// The whole-file reader of B-tree files such as user.db: a file image walked
// back into its list of entries (with the trees nested under keys), so a tool
// can read, change and rewrite a file with the writer (smbtree_writer.h).
// The mail server's per-key lookups go through slib_smbtree.h instead; both
// decode nodes with the codec of smbtree_node.h.
//
// Parsing is pure (bytes in, entries out); ReadTreeFile adds the file read.
// Failures are values: an empty optional, with a readable reason in *error
// when error is not null. Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "userdb/smbtree_format.h"

namespace zelko::userdb {

struct TreeFormat {
  smbtree::Layout layout = smbtree::Layout::Narrow;
  int version = 2;  // narrow layout: 1 or 2
  std::array<std::uint32_t, smbtree::kSegmentCount> segmentLengths{16, 0, 0, 0};
  std::uint32_t keySize = 16;  // K; at least the sum of the segment lengths
  std::uint32_t rootValue = 0;
};

// One key with its words and the tree nested under it.
struct TreeEntry {
  // Segment texts (at most four, missing ones are empty). Each fits its
  // segment length and holds no zero byte; it is stored padded with zeros.
  std::vector<std::string> segments;
  std::uint32_t value = 0;
  std::uint32_t secondValue = 0;  // stored by the wide layout only
  std::vector<TreeEntry> subtree;
};

struct TreeContents {
  TreeFormat format;
  std::vector<TreeEntry> entries;  // any order; ParseTreeImage gives key order
};

// Nesting and level limits of the whole-file reader and the writer: far
// beyond any real file, low enough that a damaged chain of nodes cannot
// exhaust the stack.
inline constexpr int kMaxTreeDepth = 64;

// False with a reason for a layout version, key slot size or segment lengths
// that no file may have.
bool ValidateTreeFormat(const TreeFormat& format, std::string* error);

// Reads a whole file image back into entries (key order), with the nested
// trees. Damaged images (bad header, node outside the image, more than eight
// keys, cycles) are refused.
std::optional<TreeContents> ParseTreeImage(std::span<const std::uint8_t> image, std::string* error);

// Reads and parses the file at `path`; a path that is not a regular file is
// refused with a reason.
std::optional<TreeContents> ReadTreeFile(const std::filesystem::path& path, std::string* error);

}  // namespace zelko::userdb
