// The whole-file reader of B-tree files; see smbtree_contents.h.
#include "userdb/smbtree_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/unique_fd.h"
#include "userdb/smbtree_node.h"

namespace zelko::userdb {
namespace {

// Leaves *error untouched when the caller passed no place for a message, so every failure path can
// call it without checking.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Walks one image recursively with the format and the node geometry derived from its layout,
// version and K; m_seen collects every node offset visited across all nested trees of one parse.
class ImageParser {
 public:
  ImageParser(std::span<const std::uint8_t> image, const TreeFormat& format)
      : m_image(image),
        m_format(format),
        m_geometry(smbtree::GeometryFor(format.layout, format.version, format.keySize)) {}

  // nesting counts trees nested under keys, apart from the level inside one tree; either going
  // above kMaxTreeDepth refuses the image before recursion gets deeper.
  bool ParseTree(std::uint32_t root, int nesting, std::vector<TreeEntry>* out, std::string* error) {
    if (nesting > kMaxTreeDepth) return Fail(error, "trees nested too deeply");
    return ParseNode(root, 0, nesting, out, error);
  }

 private:
  static bool Fail(std::string* error, const char* what) {
    SetError(error, std::string("damaged tree file: ") + what);
    return false;
  }

  bool ParseNode(std::uint32_t offset, int level, int nesting, std::vector<TreeEntry>* out, std::string* error) {
    // Offset 0 marks an absent child or subtree. The bounds check keeps the node copy inside the
    // image, and refusing an offset seen before stops child or subtree links that loop, as well as
    // a node shared between trees.
    if (offset == 0) return true;
    if (level > kMaxTreeDepth) return Fail(error, "tree too deep");
    if (offset < smbtree::kHeaderSize || std::uint64_t{offset} + m_geometry.nodeSize > m_image.size()) {
      return Fail(error, "node offset outside the file");
    }
    if (!m_seen.insert(offset).second) return Fail(error, "node used twice");
    // Decoding works in place, so the node is first copied out of the read-only image.
    std::vector<std::uint8_t> node(m_image.begin() + offset, m_image.begin() + offset + m_geometry.nodeSize);
    if (!DecodeSmbTreeNode(node, m_geometry)) return Fail(error, "more than eight keys in a node");
    SmbTreeNodeView view(node, m_geometry);
    std::uint32_t count = view.Count();
    // In-order walk: child i, then key i with its nested tree, ending with child count, which
    // gives key order for a sorted file. Decoding capped count at 8, so Child(count) stays within
    // c0..c8.
    for (std::uint32_t i = 0; i <= count; ++i) {
      if (!ParseNode(view.Child(i), level + 1, nesting, out, error)) return false;
      if (i == count) break;
      TreeEntry entry = DecodeKey(view.Key(i));
      entry.value = view.Value(i);
      entry.secondValue = view.SecondValue(i);
      if (!ParseTree(view.Subtree(i), nesting + 1, &entry.subtree, error)) return false;
      out->push_back(std::move(entry));
    }
    return true;
  }

  TreeEntry DecodeKey(std::span<const std::uint8_t> key) const {
    TreeEntry entry;
    std::size_t at = 0;
    std::size_t last = 0;
    // Each segment is read at its running offset up to its first zero byte or its length. Trailing
    // empty segments are dropped, but one is kept: with lengths {16, 8, 0, 0}, a key "alice" with
    // an empty second segment gives {"alice"}.
    for (std::size_t s = 0; s < smbtree::kSegmentCount; ++s) {
      std::size_t length = m_format.segmentLengths[s];
      const char* p = reinterpret_cast<const char*>(key.data() + at);
      entry.segments.emplace_back(p, ::strnlen(p, length));
      if (!entry.segments.back().empty()) last = s + 1;
      at += length;
    }
    entry.segments.resize(std::max<std::size_t>(last, 1));
    return entry;
  }

  std::span<const std::uint8_t> m_image;
  const TreeFormat& m_format;
  smbtree::NodeGeometry m_geometry;
  std::set<std::uint32_t> m_seen;
};

// The whole file behind `path`, which must be a regular file.
bool ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the S_ISREG check then refuses
  // it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    SetError(error, "cannot open " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(error, path.string() + " is not a regular file");
    return false;
  }
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried; 0 means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetError(error, "cannot read " + path.string() + ": " + std::strerror(errno));
      return false;
    }
    if (n == 0) return true;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
}

}  // namespace

bool ValidateTreeFormat(const TreeFormat& format, std::string* error) {
  // Only the narrow layout carries a version. A K above kMaxKeySize is refused so a damaged header
  // cannot size a huge node; segment 1 must be nonempty and all four lengths together must fit K.
  if (format.layout == smbtree::Layout::Narrow && format.version != 1 && format.version != 2) {
    SetError(error, "narrow layout version must be 1 or 2");
    return false;
  }
  if (format.keySize == 0 || format.keySize > smbtree::kMaxKeySize) {
    SetError(error, "key slot size must be between 1 and " + std::to_string(smbtree::kMaxKeySize));
    return false;
  }
  std::uint64_t total = 0;
  for (std::uint32_t length : format.segmentLengths) total += length;
  if (format.segmentLengths[0] == 0 || total > format.keySize) {
    SetError(error, "segment lengths must be above 0 for segment 1 and fit the key slot size");
    return false;
  }
  return true;
}

std::optional<TreeContents> ParseTreeImage(std::span<const std::uint8_t> image, std::string* error) {
  if (image.size() < smbtree::kHeaderSize) {
    SetError(error, "not a tree file: shorter than its header");
    return std::nullopt;
  }
  std::optional<SmbTreeHeader> header = ParseSmbTreeHeader(image);
  if (!header) {
    SetError(error, "not a tree file: unknown magic");
    return std::nullopt;
  }
  TreeContents contents;
  contents.format.layout = header->layout;
  // A wide file's version byte is ignored and 2 recorded, matching what EncodeSmbTreeHeader
  // writes; a narrow version was already clamped to 1 or 2 by VersionFromByte.
  contents.format.version = header->layout == smbtree::Layout::Wide ? 2 : header->version;
  contents.format.segmentLengths = header->segmentLengths;
  contents.format.keySize = header->keySize;
  contents.format.rootValue = header->rootValue;
  // Validation precedes the parser, whose geometry and DecodeKey rely on K and segment lengths
  // that fit it.
  if (!ValidateTreeFormat(contents.format, error)) return std::nullopt;
  ImageParser parser(image, contents.format);
  if (!parser.ParseTree(header->rootNode, 0, &contents.entries, error)) return std::nullopt;
  return contents;
}

std::optional<TreeContents> ReadTreeFile(const std::filesystem::path& path, std::string* error) {
  std::vector<std::uint8_t> image;
  if (!ReadWholeFile(path, &image, error)) return std::nullopt;
  std::string reason;
  // Parse reasons come back without the path, so it is prefixed here; ReadWholeFile's messages
  // already name it.
  std::optional<TreeContents> contents = ParseTreeImage(image, &reason);
  if (!contents) SetError(error, path.string() + ": " + reason);
  return contents;
}

}  // namespace zelko::userdb
