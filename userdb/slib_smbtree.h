// slib_smbtree: the reader of B-tree files, such as every instance's user.db.
//
// A handle (`SmbTree`) is opened on a file (or, for tests and fuzzing, on
// bytes in memory), keys are found from its current node down, and
// `SmbTreeDescend` follows a path of keys into trees nested under keys.
// `SmbTreeLookup` bundles open, descent, find and close into one call. The
// on-disk form is in smbtree_format.h and the node codec in smbtree_node.h,
// shared with the writer and the whole-file reader of this library.
//
// Threads: a handle belongs to one thread; any number of threads may read the
// same file, each through its own handle. Nothing is cached.
//
// Failures are result codes: 0 found/done, -3 not found, -6 no such file,
// -13 unreadable or damaged file, -14 no memory. Any I/O or format failure
// sets the handle's sticky error flag, after which every operation on it gives
// -13. Damaged files (key count above 8, key slot or segment lengths larger
// than the buffers, node offsets inside the header, short reads, child links
// that loop) never make the reader read past a node or a buffer.
//
// The parser part (tree-path splitting here, the node codec in
// smbtree_node.h) does no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "userdb/smbtree_node.h"

namespace zelko::userdb {

inline constexpr int kSmbTreeOk = 0;
inline constexpr int kSmbTreeNotFound = -3;
inline constexpr int kSmbTreeNoFile = -6;
inline constexpr int kSmbTreeDamaged = -13;
inline constexpr int kSmbTreeNoMemory = -14;

// ---- Parser part ------------------------------------------------------------
// Header, node decoding, key comparison and position search: smbtree_node.h.

// Splits a tree path into its components: one leading "/" is skipped, "/"
// separates, "^/" stands for "/" and "^^" for "^" inside a component.
std::vector<std::string> SplitSmbTreePath(std::string_view path);

// ---- Handle and operations ------------------------------------------------------

using NodeBuffer = std::vector<std::uint8_t>;

struct SmbTree {
  UniqueFd file;                     // the open file, when opened on a file
  std::vector<std::uint8_t> memory;  // the file's bytes for a handle opened on memory
  bool inMemory = false;
  std::uint64_t fileSize = 0;  // bounds the number of nodes one find may visit
  std::string path;
  int openMode = 0;      // below 2: read only
  SmbTreeHeader header;  // segment lengths may be narrowed during a call
  smbtree::NodeGeometry geometry;
  std::uint32_t currentNode = 0;  // where the next find starts
  std::uint32_t foundNode = 0;
  std::uint32_t foundIndex = 0;
  std::uint32_t foundSubtree = 0;
  std::uint32_t foundValue = 0;
  std::uint32_t foundSecondValue = 0;
  NodeBuffer node;     // used by the path descent
  bool error = false;  // sticky
};

// 0, -6 (no path, no such file, cannot open), -13 (short header, unknown
// magic, impossible key slot size), -14 (no memory).
int SmbTreeOpen(SmbTree& tree, std::string_view path, int openMode);

// The same on a copy of `bytes` instead of a file (tests and fuzzing).
int SmbTreeOpenMemory(SmbTree& tree, std::span<const std::uint8_t> bytes);

// Closes the file and frees the buffers; always 0.
int SmbTreeClose(SmbTree& tree);

// Finds `key` from the current node down, decoding nodes into `buffer`.
// 0: found (found node, index and words set; the current node becomes the
// key's subtree). -3: not found. -13: read error or damaged node.
int SmbTreeFind(SmbTree& tree, NodeBuffer& buffer, std::span<const std::uint8_t> key);

// Follows `treePath` (empty or "/" = the top-level tree, whose root value
// becomes the found value) by segment 1 of the keys. 0 or the failing code.
int SmbTreeDescend(SmbTree& tree, std::string_view treePath);

// Opens `filePath`, descends `treePath` and finds `key` (segment 1 of
// keyLength bytes when keyLength > 0, else the header's segments). On 0 the
// found key slot (K bytes) is copied into `key`, which must hold K bytes.
// The lookup keeps its own buffers; it takes no line buffer.
int SmbTreeLookup(std::string_view filePath, std::string_view treePath, std::span<std::uint8_t> key, int keyLength);

// Steps after the open of SmbTreeLookup, on an open handle, which is closed.
int SmbTreeLookupIn(SmbTree& tree, std::string_view treePath, std::span<std::uint8_t> key, int keyLength);

}  // namespace zelko::userdb
