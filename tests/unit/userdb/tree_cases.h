// Small builders shared by the user-file library's tests: keys, zeroed
// search keys of the mail server's size, and images made by the writer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "userdb/smbtree_writer.h"

namespace zelko::userdb {

using Bytes = std::vector<std::uint8_t>;

inline TreeEntry Key(std::string segment1, std::uint32_t value = 0, std::string segment2 = {}) {
  TreeEntry entry;
  entry.segments.push_back(std::move(segment1));
  if (!segment2.empty()) entry.segments.push_back(std::move(segment2));
  entry.value = value;
  return entry;
}

// A zeroed search key buffer of the mail server's size holding `text`.
inline Bytes SearchKey(std::string_view text, std::size_t size = 384) {
  Bytes key(std::max(size, text.size()), 0);
  std::memcpy(key.data(), text.data(), text.size());
  return key;
}

inline Bytes Build(const TreeContents& contents) {
  std::string error;
  auto image = BuildTreeImage(contents, &error);
  EXPECT_TRUE(image) << error;
  return image ? *image : Bytes{};
}

// A user file of `names`, values 1, 2, ...
inline TreeContents Users(std::vector<std::string> names) {
  TreeContents contents;
  std::uint32_t value = 1;
  for (std::string& name : names) contents.entries.push_back(Key(std::move(name), value++));
  return contents;
}

}  // namespace zelko::userdb
