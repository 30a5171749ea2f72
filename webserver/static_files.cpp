// Request paths, the www boundary and byte ranges; see static_files.h.
#include "webserver/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <vector>

namespace zelko::web {
namespace {

// Returns the value of one hex digit in either case, or -1, which DecodeRequestPath takes as a
// broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Lets realpath resolve every symbolic link and "." or ".." segment. An empty result stands for
// any failure, a missing file among them. The buffer that realpath allocates is freed here.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string result(real);
  std::free(real);
  return result;
}

struct Span {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

// Accepts only a whole run of decimal digits. An empty text, a sign, trailing bytes or a value
// beyond 64 bits gives false.
bool ParseNumber(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One "first-last", "first-" or "-suffix" against a file of `size` bytes:
// false for a malformed range; *span empty (first > last) when unsatisfiable.
bool ParseSpec(std::string_view rangeText, std::uint64_t size, Span* span) {
  std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view from = Trim(rangeText.substr(0, dash)), to = Trim(rangeText.substr(dash + 1));
  std::uint64_t a = 0, b = 0;
  // This is the suffix form. For a 1000-byte file, "-300" gives 700-999, and "-5000" is clamped to
  // the whole file, 0-999.
  if (from.empty()) {  // the last b bytes
    if (!ParseNumber(to, &b)) return false;
    if (b == 0 || size == 0) {
      *span = {1, 0};
      return true;
    }
    *span = {size - std::min(b, size), size - 1};
    return true;
  }
  if (!ParseNumber(from, &a)) return false;
  if (to.empty()) {
    // An open end is clamped to the last byte below, so for 1000 bytes "900-" gives 900-999.
    b = UINT64_MAX;
  } else if (!ParseNumber(to, &b) || b < a) {
    return false;
  }
  // A start at or past the end cannot be met. For 1000 bytes, "1000-1200" is empty rather than
  // malformed, and ParseRange skips it.
  if (a >= size) {
    *span = {1, 0};
    return true;
  }
  *span = {a, std::min(b, size - 1)};
  return true;
}

}  // namespace

// Decodes once, one byte at a time. Each escape is decoded before the control test, so "%0A" is
// refused just as a raw line end is. "%252F" becomes "%2F", not "/".
std::optional<std::string> DecodeRequestPath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  std::string path;
  path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      // Two bytes must follow the "%". For "/a%4", i + 2 equals the size, so the path is bad.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (IsControl(c)) return std::nullopt;
    path += static_cast<char>(c);
  }
  return path;
}

// The decoded path is joined onto www, and realpath folds ".." and links before the prefix check.
// So "/../etc" resolves beside www and is refused.
std::optional<std::string> ResolveInWww(const std::string& wwwRealPath, std::string_view path) {
  if (wwwRealPath.empty() || path.empty() || path.front() != '/') return std::nullopt;
  std::string wanted = wwwRealPath + std::string(path);
  if (wanted.back() == '/') wanted += "index.html";
  std::string real = RealPath(wanted);
  if (real.empty()) return std::nullopt;
  // Inside means below www: www itself is a folder, never a file to serve.
  if (real.size() <= wwwRealPath.size() || real.compare(0, wwwRealPath.size(), wwwRealPath) != 0 ||
      (real[wwwRealPath.size()] != '/' && wwwRealPath != "/")) {
    // The "/" test after the prefix keeps a sibling such as "/srv/www2" from passing as inside
    // "/srv/www". When www is "/" itself, any longer real path counts as inside.
    return std::nullopt;
  }
  struct stat st {};
  // A link may end at a folder, device or pipe, so only a regular file is returned. A folder named
  // with a trailing "/" but lacking index.html fails at realpath. A folder named without the "/"
  // fails here.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

// A value that is not a "bytes=" list gives the default Whole, and so does a malformed, overlong
// or gapped list. Unsatisfiable comes only when no range in the list covers a byte of the file.
ByteRange ParseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  header = Trim(header);
  if (header.substr(0, kUnit.size()) != kUnit) return {};
  header.remove_prefix(kUnit.size());
  std::vector<Span> spans;
  bool anySatisfiable = false;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view rangeText = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty elements, as in "bytes=0-1,,5-9", are skipped and do not count toward kMaxRanges.
    if (rangeText.empty()) continue;
    if (spans.size() == kMaxRanges) return {};  // too many: the whole file
    Span span{};
    if (!ParseSpec(rangeText, size, &span)) return {};  // malformed: ignored as a whole
    if (span.first > span.last) continue;               // this one asks for nothing
    anySatisfiable = true;
    spans.push_back(span);
  }
  if (!anySatisfiable) {
    ByteRange none;
    none.kind = ByteRange::Kind::Unsatisfiable;
    return none;
  }
  // Sorting by start lets one pass merge. For 1000 bytes, "500-599,0-99,100-499" sorts to 0-99,
  // 100-499, 500-599. Each range starts at most one past the merged end, so together they give
  // 0-599.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  Span merged = spans.front();
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first > merged.last + 1) return {};  // parts that stay apart: the whole file
    merged.last = std::max(merged.last, spans[i].last);
  }
  // A merge that covers every byte, such as "0-499,500-" on 1000 bytes, is answered as the whole
  // file.
  if (merged.first == 0 && merged.last + 1 == size) return {};
  ByteRange part;
  part.kind = ByteRange::Kind::Part;
  part.offset = merged.first;
  // Ends are inclusive, so 700-999 gives offset 700 and length 300.
  part.length = merged.last - merged.first + 1;
  return part;
}

// Only the text from the last "." counts, and only when that dot follows the last "/", so
// "/v1.2/readme" has no extension. Case is ignored, and an unknown extension gets
// application/octet-stream.
const char* ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view extension;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".json", "application/json"},
      {".txt", "text/plain"},        {".xml", "application/xml"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".ico", "image/x-icon"},    {".webp", "image/webp"},
      {".pdf", "application/pdf"},   {".woff", "font/woff"},      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}, {".zip", "application/zip"}, {".mp4", "video/mp4"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Type& t : kTypes)
      if (t.extension == extension) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace zelko::web
