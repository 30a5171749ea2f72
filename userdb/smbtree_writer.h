// Writer of B-tree files such as user.db.
//
// The writer builds a complete tree from a list of entries in one go (there
// is no in-place insert): entries are sorted by the same key comparison the
// lookup uses, packed into nodes of up to eight keys (so more than eight keys
// give inner nodes that hold keys as well), and every key may carry a tree of
// its own. The whole-file reader (smbtree_contents.h) gives the entries back.
//
// Building is pure (entries in, bytes out). WriteTreeFile replaces the file
// atomically: temporary file in the same folder, fsync, rename. Failures are
// values: an empty optional or false, with a readable reason in *error when
// error is not null. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "userdb/smbtree_contents.h"

namespace zelko::userdb {

// Checks the format and every key; false with a reason when something cannot
// be stored (bad lengths, too long or duplicate keys, zero bytes).
bool ValidateTree(const TreeContents& contents, std::string* error);

// The whole file as bytes.
std::optional<std::vector<std::uint8_t>> BuildTreeImage(const TreeContents& contents, std::string* error);

// Builds the image and replaces `path` with it atomically.
bool WriteTreeFile(const std::filesystem::path& path, const TreeContents& contents, std::string* error);

}  // namespace zelko::userdb
