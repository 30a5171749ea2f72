// Builds B-tree file images; see smbtree_writer.h.
//
// Node images are assembled in their decoded form (leading words in host
// order, key area plain) and turned into the stored form by the node codec.
#include "userdb/smbtree_writer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/atomic_file.h"
#include "userdb/smbtree_node.h"

namespace zelko::userdb {
namespace {

using smbtree::NodeGeometry;

// Leaves *error untouched when the caller passed no place for a message.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Number of segments the key comparison looks at: segment 1 always, then the
// following ones while their length is above 0.
std::size_t ComparedSegments(const TreeFormat& format) {
  // Example: lengths {16, 8, 0, 4} give 2, agreeing with ComparedKeyExtent on the reader side.
  std::size_t count = 1;
  while (count < smbtree::kSegmentCount && format.segmentLengths[count] > 0) ++count;
  return count;
}

std::string_view Segment(const TreeEntry& entry, std::size_t i) {
  // Missing segments read as empty, so entries with fewer segments compare as if padded.
  return i < entry.segments.size() ? std::string_view(entry.segments[i]) : std::string_view();
}

// The reader's comparison on zero-padded segments without inner zero bytes
// is plain unsigned lexicographic order of the texts, segment by segment.
int CompareEntries(const TreeEntry& a, const TreeEntry& b, std::size_t segments) {
  // A text that is a prefix of the other sorts first, as on disk: "ab" padded is a, b, 0 against
  // a, b, c, and 0 is below any byte a text may hold. memcmp is skipped when the common part is
  // empty.
  for (std::size_t i = 0; i < segments; ++i) {
    std::string_view x = Segment(a, i), y = Segment(b, i);
    std::size_t common = std::min(x.size(), y.size());
    int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
    if (c != 0) return c;
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  }
  return 0;
}

bool ValidateEntries(const TreeFormat& format, const std::vector<TreeEntry>& entries, int depth, std::string* error) {
  // depth counts nested trees, with the same limit the reader applies to nesting.
  if (depth > kMaxTreeDepth) {
    SetError(error, "trees are nested too deeply");
    return false;
  }
  std::size_t compared = ComparedSegments(format);
  for (const TreeEntry& entry : entries) {
    // Checked before the inner loop, which indexes segmentLengths, an array of four, by segment
    // number.
    if (entry.segments.size() > smbtree::kSegmentCount) {
      SetError(error, "a key has more than four segments");
      return false;
    }
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
      const std::string& text = entry.segments[i];
      // Segments past the compared ones must be empty, since the reader never looks at them and
      // text there could not tell keys apart. Each text must fit its length and hold no zero byte,
      // which would end it early on disk.
      if (text.size() > format.segmentLengths[i] || (i >= compared && !text.empty())) {
        SetError(error, "key segment \"" + text + "\" is longer than its segment length");
        return false;
      }
      if (text.find('\0') != std::string::npos) {
        SetError(error, "a key segment holds a zero byte");
        return false;
      }
    }
    if (!ValidateEntries(format, entry.subtree, depth + 1, error)) return false;
  }
  // Duplicates are found by sorting pointers in the reader's order and comparing neighbours; the
  // message names segment 1 of the second one.
  std::vector<const TreeEntry*> sorted;
  for (const TreeEntry& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [&](const TreeEntry* a, const TreeEntry* b) { return CompareEntries(*a, *b, compared) < 0; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (CompareEntries(*sorted[i - 1], *sorted[i], compared) == 0) {
      SetError(error, "duplicate key \"" + std::string(Segment(*sorted[i], 0)) + "\"");
      return false;
    }
  }
  return true;
}

// ---- Building ---------------------------------------------------------------

class ImageBuilder {
 public:
  explicit ImageBuilder(const TreeFormat& format)
      : m_format(format),
        m_geometry(smbtree::GeometryFor(format.layout, format.version, format.keySize)),
        m_compared(ComparedSegments(format)) {
    // The header area is reserved as zeros so the first node lands at byte 76; the header bytes
    // are filled in last.
    m_image.assign(smbtree::kHeaderSize, 0);
  }

  bool Build(const std::vector<TreeEntry>& entries, std::string* error) {
    std::uint32_t root = 0;
    // The root offset is known only after every node is placed, so the header is written
    // afterwards.
    if (!BuildTree(entries, &root, error)) return false;
    WriteHeader(root);
    return true;
  }

  std::vector<std::uint8_t> Take() { return std::move(m_image); }

 private:
  // Sorts the entries of one tree and builds its nodes; *offset is its root.
  bool BuildTree(const std::vector<TreeEntry>& entries, std::uint32_t* offset, std::string* error) {
    std::vector<const TreeEntry*> sorted;
    for (const TreeEntry& entry : entries) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [&](const TreeEntry* a, const TreeEntry* b) { return CompareEntries(*a, *b, m_compared) < 0; });
    return BuildNode(sorted, offset, error);
  }

  // Largest number of keys a tree of `levels` levels holds: 9^levels - 1.
  static std::uint64_t Capacity(int levels) {
    std::uint64_t cap = 0;
    // Each level multiplies by 9 children and adds 8 keys: 1 level holds 8, 2 levels 80, 3 levels
    // 728.
    for (int i = 0; i < levels; ++i) cap = cap * (smbtree::kMaxKeys + 1) + smbtree::kMaxKeys;
    return cap;
  }

  bool BuildNode(std::span<const TreeEntry* const> keys, std::uint32_t* offset, std::string* error) {
    *offset = 0;
    // An empty key list yields offset 0, which the readers treat as no node.
    if (keys.empty()) return true;
    // The node's own slot is reserved before its children, so a parent always lies before its
    // children in the image.
    if (!Reserve(offset, error)) return false;
    std::vector<const TreeEntry*> nodeKeys;
    std::array<std::uint32_t, smbtree::kMaxKeys + 1> children{};
    int levels = 1;
    while (Capacity(levels) < keys.size()) ++levels;
    if (levels == 1) {
      nodeKeys.assign(keys.begin(), keys.end());
    } else {
      // Split into m children of nearly equal size with m - 1 keys between.
      std::uint64_t below = Capacity(levels - 1) + 1;
      // m, the child count, is ceil((keys + 1) / below); the keys left after m - 1 separators are
      // shared out with sizes differing by at most one. Example: 20 keys give levels 2, below 9, m
      // = ceil(21 / 9) = 3, rest 18, so three children of 6 keys with keys[6] and keys[13] between
      // them.
      std::size_t m = static_cast<std::size_t>((keys.size() + 1 + below - 1) / below);
      m = std::clamp<std::size_t>(m, 2, smbtree::kMaxKeys + 1);
      std::size_t rest = keys.size() - (m - 1);
      std::size_t pos = 0;
      for (std::size_t j = 0; j < m; ++j) {
        std::size_t size = rest / m + (j < rest % m ? 1 : 0);
        if (!BuildNode(keys.subspan(pos, size), &children[j], error)) return false;
        pos += size;
        if (j + 1 < m) nodeKeys.push_back(keys[pos++]);
      }
    }
    std::array<std::uint32_t, smbtree::kMaxKeys> subtrees{};
    for (std::size_t i = 0; i < nodeKeys.size(); ++i) {
      // Nested trees are built after the node's children, each sorted and rooted on its own.
      if (!BuildTree(nodeKeys[i]->subtree, &subtrees[i], error)) return false;
    }
    FillNode(*offset, nodeKeys, children, subtrees);
    return true;
  }

  bool Reserve(std::uint32_t* offset, std::string* error) {
    std::uint64_t end = std::uint64_t{m_image.size()} + m_geometry.nodeSize;
    // Node offsets are 32-bit words, so an image whose end would pass UINT32_MAX is refused.
    if (end > UINT32_MAX) {
      SetError(error, "tree too large for 32-bit offsets");
      return false;
    }
    *offset = static_cast<std::uint32_t>(m_image.size());
    m_image.resize(static_cast<std::size_t>(end), 0);
    return true;
  }

  void FillNode(std::uint32_t offset, const std::vector<const TreeEntry*>& keys,
                const std::array<std::uint32_t, smbtree::kMaxKeys + 1>& children,
                const std::array<std::uint32_t, smbtree::kMaxKeys>& subtrees) {
    // The slot came zeroed from Reserve, so texts copied at each segment's offset stay zero-padded
    // to their lengths; EncodeSmbTreeNode then turns the node into its stored form.
    std::span<std::uint8_t> node(m_image.data() + offset, m_geometry.nodeSize);
    SmbTreeNodeBuilder builder(node, m_geometry);
    builder.SetCount(static_cast<std::uint32_t>(keys.size()));
    for (std::size_t j = 0; j <= keys.size(); ++j) builder.SetChild(j, children[j]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      builder.SetSubtree(i, subtrees[i]);
      builder.SetValue(i, keys[i]->value);
      builder.SetSecondValue(i, keys[i]->secondValue);
      std::span<std::uint8_t> key = builder.Key(i);
      std::size_t at = 0;
      for (std::size_t s = 0; s < keys[i]->segments.size(); ++s) {
        const std::string& text = keys[i]->segments[s];
        std::copy(text.begin(), text.end(), key.begin() + static_cast<std::ptrdiff_t>(at));
        at += m_format.segmentLengths[s];
      }
    }
    EncodeSmbTreeNode(node, m_geometry);
  }

  void WriteHeader(std::uint32_t root) {
    SmbTreeHeader header;
    header.layout = m_format.layout;
    header.version = m_format.version;
    header.rootNode = root;
    header.rootValue = m_format.rootValue;
    header.segmentLengths = m_format.segmentLengths;
    header.keySize = m_format.keySize;
    auto bytes = EncodeSmbTreeHeader(header);
    std::copy(bytes.begin(), bytes.end(), m_image.begin());
  }

  const TreeFormat& m_format;
  NodeGeometry m_geometry;
  std::size_t m_compared;
  std::vector<std::uint8_t> m_image;
};

}  // namespace

bool ValidateTree(const TreeContents& contents, std::string* error) {
  // The format is checked first, so the entry checks hold texts to segment lengths known to fit K.
  return ValidateTreeFormat(contents.format, error) && ValidateEntries(contents.format, contents.entries, 0, error);
}

std::optional<std::vector<std::uint8_t>> BuildTreeImage(const TreeContents& contents, std::string* error) {
  // Validation must come first: FillNode copies segment texts into key slots without checking
  // their lengths.
  if (!ValidateTree(contents, error)) return std::nullopt;
  ImageBuilder builder(contents.format);
  if (!builder.Build(contents.entries, error)) return std::nullopt;
  return builder.Take();
}

bool WriteTreeFile(const std::filesystem::path& path, const TreeContents& contents, std::string* error) {
  std::optional<std::vector<std::uint8_t>> image = BuildTreeImage(contents, error);
  if (!image) return false;
  // The finished image is handed to WriteFileAtomically as one byte string.
  std::string_view bytes(reinterpret_cast<const char*>(image->data()), image->size());
  return WriteFileAtomically(path, bytes, error);
}

}  // namespace zelko::userdb
