// What a request for a file may reach, decided before any file is opened:
// the path's percent escapes are decoded strictly (a NUL or any other control
// byte, or a broken escape, makes the request bad), the file must lie inside
// the instance's www folder after every symbolic link is followed, and a
// Range header is honoured only as one byte range (several ranges are merged
// where they overlap or touch; ranges that stay apart, or too many of them,
// get the whole file), so no answer is ever much larger than the file.
//
// Pure functions except ResolveInWww, which asks the file system for real
// paths; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::web {

// Ranges looked at in one Range header; a longer list gets the whole file.
inline constexpr std::size_t kMaxRanges = 16;

// The decoded path, or nothing when it is bad (answered with 400): not
// starting with "/", a "%" not followed by two hex digits, or a decoded byte
// below 0x20 or 0x7F.
std::optional<std::string> DecodeRequestPath(std::string_view raw);

// The real path of the file that `path` (decoded, starting with "/") names
// inside `wwwRealPath` (itself a real path), or nothing (answered with 404)
// when it does not exist, is not a regular file, or lies outside www once
// symbolic links are followed. A path ending in "/" names its "index.html".
std::optional<std::string> ResolveInWww(const std::string& wwwRealPath, std::string_view path);

struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // of the part
};

// The part of a file of `size` bytes that a Range header value asks for.
ByteRange ParseRange(std::string_view header, std::uint64_t size);

// The Content-Type for a file name's extension.
const char* ContentTypeFor(std::string_view path);

}  // namespace zelko::web
