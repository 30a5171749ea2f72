// Writer (and its own whole-file reader) of B-tree files such as user.db.
//
// The web server owns these files; the mail server only looks keys up in
// them. The writer builds a complete tree from a list of entries in one go
// (there is no in-place insert): entries are sorted by the same key
// comparison the lookup uses, packed into nodes of up to eight keys (so more
// than eight keys give inner nodes that hold keys as well), and every key may
// carry a tree of its own. ParseTreeImage walks a file back into entries, so
// a tool can read, change and rewrite a file.
//
// Building and parsing are pure (bytes in, bytes out). WriteTreeFile replaces
// the file atomically: temporary file in the same folder, fsync, rename.
// Failures are values: an empty optional or false, with a readable reason in
// *error when error is not null. Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/smbtree_format.h"

namespace zelko::web {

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

// Checks the format and every key; false with a reason when something cannot
// be stored (bad lengths, too long or duplicate keys, zero bytes).
bool ValidateTree(const TreeContents& contents, std::string* error);

// The whole file as bytes.
std::optional<std::vector<std::uint8_t>> BuildTreeImage(const TreeContents& contents, std::string* error);

// Reads a whole file image back into entries (key order), with the nested
// trees. Damaged images (bad header, node outside the image, more than eight
// keys, cycles) are refused.
std::optional<TreeContents> ParseTreeImage(std::span<const std::uint8_t> image, std::string* error);

// Builds the image and replaces `path` with it atomically.
bool WriteTreeFile(const std::filesystem::path& path, const TreeContents& contents, std::string* error);

// Reads and parses the file at `path`.
std::optional<TreeContents> ReadTreeFile(const std::filesystem::path& path, std::string* error);

}  // namespace zelko::web
