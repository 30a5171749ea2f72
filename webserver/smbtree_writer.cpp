// Builds and parses B-tree file images; see smbtree_writer.h.
//
// Node images are assembled in the form the reader holds after reading a node
// (leading words in host order, key area plain) and then turned into the
// stored form by the reader's two steps in reverse: scramble the key area,
// then write the leading words big-endian. For version 1 of the narrow layout
// the 119 leading words overlap the key area, so its key bytes come out in
// word order; doing the steps in this order keeps writer and reader exact
// inverses on any host.
#include "webserver/smbtree_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "platform/atomic_file.h"

namespace zelko::web {
namespace {

using smbtree::NodeGeometry;

void SetError(std::string* error, std::string text) {
  // A null error pointer means the caller wants no reason, so the text is dropped.
  if (error != nullptr) *error = std::move(text);
}

// Nesting and level limits of the parser: far beyond any real file, low
// enough that a damaged chain of nodes cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Number of segments the key comparison looks at: segment 1 always, then the
// following ones while their length is above 0.
std::size_t ComparedSegments(const TreeFormat& format) {
  std::size_t count = 1;
  while (count < smbtree::kSegmentCount && format.segmentLengths[count] > 0) ++count;
  return count;
}

std::string_view Segment(const TreeEntry& entry, std::size_t i) {
  // A segment the entry does not list counts as empty, so {"a"} and {"a", ""} compare equal.
  return i < entry.segments.size() ? std::string_view(entry.segments[i]) : std::string_view();
}

// The reader's comparison on zero-padded segments without inner zero bytes
// is plain unsigned lexicographic order of the texts, segment by segment.
int CompareEntries(const TreeEntry& a, const TreeEntry& b, std::size_t segments) {
  for (std::size_t i = 0; i < segments; ++i) {
    std::string_view x = Segment(a, i), y = Segment(b, i);
    std::size_t common = std::min(x.size(), y.size());
    // memcmp is skipped for an empty common part. When the shared bytes match, the shorter text
    // sorts first, which agrees with zero padding: "ab" comes before "abc".
    int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
    if (c != 0) return c;
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  }
  return 0;
}

bool ValidateFormat(const TreeFormat& format, std::string* error) {
  // Only the narrow layout carries a version choice; the wide layout's header byte is always
  // written as 2.
  if (format.layout == smbtree::Layout::Narrow && format.version != 1 && format.version != 2) {
    SetError(error, "narrow layout version must be 1 or 2");
    return false;
  }
  if (format.keySize == 0 || format.keySize > smbtree::kMaxKeySize) {
    SetError(error, "key slot size must be between 1 and " + std::to_string(smbtree::kMaxKeySize));
    return false;
  }
  // Summed in 64 bits, so four large 32-bit lengths cannot wrap around and slip under the key
  // size.
  std::uint64_t total = 0;
  for (std::uint32_t length : format.segmentLengths) total += length;
  if (format.segmentLengths[0] == 0 || total > format.keySize) {
    SetError(error, "segment lengths must be above 0 for segment 1 and fit the key slot size");
    return false;
  }
  return true;
}

bool ValidateEntries(const TreeFormat& format, const std::vector<TreeEntry>& entries, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    SetError(error, "trees are nested too deeply");
    return false;
  }
  std::size_t compared = ComparedSegments(format);
  for (const TreeEntry& entry : entries) {
    // Checked first because the loop below indexes segmentLengths by segment number.
    if (entry.segments.size() > smbtree::kSegmentCount) {
      SetError(error, "a key has more than four segments");
      return false;
    }
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
      const std::string& text = entry.segments[i];
      // A segment past the compared ones must stay empty: the comparison ignores it, so keys
      // differing only there would be duplicates.
      if (text.size() > format.segmentLengths[i] || (i >= compared && !text.empty())) {
        SetError(error, "key segment \"" + text + "\" is longer than its segment length");
        return false;
      }
      // A zero byte would end the text early when it is read back, since stored segments are
      // zero-padded.
      if (text.find('\0') != std::string::npos) {
        SetError(error, "a key segment holds a zero byte");
        return false;
      }
    }
    // Nested trees are checked depth first with depth + 1, before this level's duplicate check.
    if (!ValidateEntries(format, entry.subtree, depth + 1, error)) return false;
  }
  std::vector<const TreeEntry*> sorted;
  for (const TreeEntry& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [&](const TreeEntry* a, const TreeEntry* b) { return CompareEntries(*a, *b, compared) < 0; });
  // After sorting, equal keys sit side by side, so comparing neighbours finds every duplicate. The
  // message names segment 1 only.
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
    // The bytes from offset 0 up to kHeaderSize hold the header, written last once the root is
    // known. Nodes always start after it, so offset 0 is free to mean no node.
    m_image.assign(smbtree::kHeaderSize, 0);
  }

  bool Build(const std::vector<TreeEntry>& entries, std::string* error) {
    // Stays 0 for an empty entry list, which the header then records as an empty tree.
    std::uint32_t root = 0;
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
    // Each extra level multiplies by kMaxKeys + 1 children and adds a full node: with eight keys,
    // 1 level holds 8 and 2 levels hold 8 * 9 + 8 = 80.
    for (int i = 0; i < levels; ++i) cap = cap * (smbtree::kMaxKeys + 1) + smbtree::kMaxKeys;
    return cap;
  }

  bool BuildNode(std::span<const TreeEntry* const> keys, std::uint32_t* offset, std::string* error) {
    *offset = 0;
    if (keys.empty()) return true;
    // The node's slot is reserved before its children and subtrees, so a parent always lies at a
    // lower offset than any node under it.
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
      // Ceiling of (n + 1) / below, so that m children with m - 1 keys between them each hold at
      // most Capacity(levels - 1). Example: 20 keys give levels 2, below 9 and m = ceil(21 / 9) =
      // 3.
      std::size_t m = static_cast<std::size_t>((keys.size() + 1 + below - 1) / below);
      // The clamp keeps at least two children in an inner node and never more than kMaxKeys + 1.
      m = std::clamp<std::size_t>(m, 2, smbtree::kMaxKeys + 1);
      // Keys left for the children after the keys between them, spread so that sizes differ by at
      // most one. Continuing: rest 18 gives children of 6, 6 and 6 keys, with the node's keys at
      // positions 6 and 13.
      std::size_t rest = keys.size() - (m - 1);
      std::size_t pos = 0;
      for (std::size_t j = 0; j < m; ++j) {
        std::size_t size = rest / m + (j < rest % m ? 1 : 0);
        if (!BuildNode(keys.subspan(pos, size), &children[j], error)) return false;
        pos += size;
        // The key right after each child except the last becomes this node's key, so the keys in
        // each child stay between their neighbours.
        if (j + 1 < m) nodeKeys.push_back(keys[pos++]);
      }
    }
    std::array<std::uint32_t, smbtree::kMaxKeys> subtrees{};
    for (std::size_t i = 0; i < nodeKeys.size(); ++i) {
      // Each of this node's keys gets its own nested tree, built from its subtree entries in their
      // own sorted order.
      if (!BuildTree(nodeKeys[i]->subtree, &subtrees[i], error)) return false;
    }
    // Filled only after every child and subtree has its offset, since the node stores them.
    FillNode(*offset, nodeKeys, children, subtrees);
    return true;
  }

  bool Reserve(std::uint32_t* offset, std::string* error) {
    // Computed in 64 bits: every node offset must fit the 32-bit words that store it, so growing
    // past UINT32_MAX is refused.
    std::uint64_t end = std::uint64_t{m_image.size()} + m_geometry.nodeSize;
    if (end > UINT32_MAX) {
      SetError(error, "tree too large for 32-bit offsets");
      return false;
    }
    *offset = static_cast<std::uint32_t>(m_image.size());
    // New space is zeroed, so padding and unused words read as 0.
    m_image.resize(static_cast<std::size_t>(end), 0);
    return true;
  }

  static void SetWord(std::vector<std::uint8_t>& node, std::size_t word, std::uint32_t value) {
    // Host byte order; FillNode turns all words big-endian afterwards.
    std::memcpy(node.data() + 4 * word, &value, 4);
  }

  void FillNode(std::uint32_t offset, const std::vector<const TreeEntry*>& keys,
                const std::array<std::uint32_t, smbtree::kMaxKeys + 1>& children,
                const std::array<std::uint32_t, smbtree::kMaxKeys>& subtrees) {
    // Starting from zeros gives each segment its zero padding and puts 0 in the child, subtree and
    // value words past the key count.
    std::vector<std::uint8_t> node(m_geometry.nodeSize, 0);
    SetWord(node, smbtree::kCountWord, static_cast<std::uint32_t>(keys.size()));
    // A node with n keys has n + 1 child words; in a leaf all of them are 0.
    for (std::size_t j = 0; j <= keys.size(); ++j) SetWord(node, smbtree::kChildWord + j, children[j]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SetWord(node, smbtree::kSubtreeWord + i, subtrees[i]);
      SetWord(node, smbtree::kValueWord + i, keys[i]->value);
      // Only the wide layout has a word for the second value; the narrow layout drops it.
      if (m_geometry.wide) SetWord(node, smbtree::kSecondValueWord + i, keys[i]->secondValue);
      // Key i occupies a slot of keySize bytes, and its segments lie at fixed positions within it:
      // with lengths {16, 8, 0, 0}, segment 2 starts 16 bytes into the slot.
      std::size_t at = m_geometry.keyAreaStart + i * m_geometry.keySize;
      for (std::size_t s = 0; s < keys[i]->segments.size(); ++s) {
        const std::string& text = keys[i]->segments[s];
        // ValidateEntries has made sure each text fits its segment length and the lengths fit the
        // slot, so the copy stays inside it.
        std::memcpy(node.data() + at, text.data(), text.size());
        at += m_format.segmentLengths[s];
      }
    }
    // The scramble covers everything from the start of the key area to the end of the node.
    smbtree::ScrambleBytes(std::span(node).subspan(m_geometry.keyAreaStart));
    for (std::size_t w = 0; w < m_geometry.words; ++w) {
      std::uint32_t value = 0;
      std::memcpy(&value, node.data() + 4 * w, 4);
      smbtree::StoreBE32(node.data() + 4 * w, value);
    }
    // The finished node replaces the zeroed slot that Reserve made at offset.
    std::copy(node.begin(), node.end(), m_image.begin() + offset);
  }

  void WriteHeader(std::uint32_t root) {
    std::uint8_t* h = m_image.data();
    std::string_view magic = m_format.layout == smbtree::Layout::Wide ? smbtree::kWideMagic : smbtree::kNarrowMagic;
    std::memcpy(h, magic.data(), smbtree::kMagicSize);
    // The version byte is an ASCII digit: '1' or '2' for the narrow layout, always '2' for the
    // wide one.
    h[smbtree::kVersionOffset] =
        static_cast<std::uint8_t>('0' + (m_format.layout == smbtree::Layout::Wide ? 2 : m_format.version));
    smbtree::StoreBE32(h + smbtree::kRootNodeOffset, root);
    smbtree::StoreBE32(h + smbtree::kRootValueOffset, m_format.rootValue);
    for (std::size_t i = 0; i < smbtree::kSegmentCount; ++i) {
      smbtree::StoreBE32(h + smbtree::kSegmentLengthOffset + 4 * i, m_format.segmentLengths[i]);
    }
    smbtree::StoreBE32(h + smbtree::kKeySizeOffset, m_format.keySize);
  }

  const TreeFormat& m_format;
  NodeGeometry m_geometry;
  std::size_t m_compared;
  std::vector<std::uint8_t> m_image;
};

// ---- Parsing ----------------------------------------------------------------

class ImageParser {
 public:
  ImageParser(std::span<const std::uint8_t> image, const TreeFormat& format)
      : m_image(image),
        m_format(format),
        m_geometry(smbtree::GeometryFor(format.layout, format.version, format.keySize)) {}

  bool ParseTree(std::uint32_t root, int nesting, std::vector<TreeEntry>* out, std::string* error) {
    // nesting counts trees nested inside keys, while level in ParseNode counts nodes down one
    // tree. Both are capped, so a long or looping chain of offsets in a damaged file cannot
    // exhaust the stack.
    if (nesting > kMaxDepth) return Fail(error, "trees nested too deeply");
    return ParseNode(root, 0, nesting, out, error);
  }

 private:
  static bool Fail(std::string* error, const char* what) {
    SetError(error, std::string("damaged tree file: ") + what);
    return false;
  }

  bool ParseNode(std::uint32_t offset, int level, int nesting, std::vector<TreeEntry>* out, std::string* error) {
    // 0 marks a missing child or an empty tree, the same convention the builder uses.
    if (offset == 0) return true;
    if (level > kMaxDepth) return Fail(error, "tree too deep");
    // The end is computed in 64 bits, so an offset near UINT32_MAX cannot wrap around and pass the
    // check. Offsets inside the header are refused as well.
    if (offset < smbtree::kHeaderSize || std::uint64_t{offset} + m_geometry.nodeSize > m_image.size()) {
      return Fail(error, "node offset outside the file");
    }
    // m_seen spans the whole file, nested trees included, so a node reached twice, through a cycle
    // or from two parents, is refused.
    if (!m_seen.insert(offset).second) return Fail(error, "node used twice");
    std::vector<std::uint8_t> node(m_image.begin() + offset, m_image.begin() + offset + m_geometry.nodeSize);
    std::vector<std::uint32_t> words(m_geometry.words);
    for (std::size_t w = 0; w < m_geometry.words; ++w) {
      words[w] = smbtree::LoadBE32(node.data() + 4 * w);
      // Words are read big-endian and written back in host order into this copy; then the key area
      // is unscrambled, undoing the builder's steps in reverse.
      std::memcpy(node.data() + 4 * w, &words[w], 4);
    }
    smbtree::ScrambleBytes(std::span(node).subspan(m_geometry.keyAreaStart));
    std::uint32_t count = words[smbtree::kCountWord];
    // Refused before the loop below uses count.
    if (count > smbtree::kMaxKeys) return Fail(error, "more than eight keys in a node");
    // Children and keys alternate (child 0, key 0, child 1, ..., child count), so entries come out
    // sorted.
    for (std::uint32_t i = 0; i <= count; ++i) {
      if (!ParseNode(words[smbtree::kChildWord + i], level + 1, nesting, out, error)) return false;
      // The last child has no key after it.
      if (i == count) break;
      TreeEntry entry = DecodeKey(node, i);
      entry.value = words[smbtree::kValueWord + i];
      if (m_geometry.wide) entry.secondValue = words[smbtree::kSecondValueWord + i];
      if (!ParseTree(words[smbtree::kSubtreeWord + i], nesting + 1, &entry.subtree, error)) return false;
      out->push_back(std::move(entry));
    }
    return true;
  }

  TreeEntry DecodeKey(const std::vector<std::uint8_t>& node, std::uint32_t i) const {
    TreeEntry entry;
    std::size_t at = m_geometry.keyAreaStart + i * m_geometry.keySize;
    std::size_t last = 0;
    for (std::size_t s = 0; s < smbtree::kSegmentCount; ++s) {
      std::size_t length = m_format.segmentLengths[s];
      const char* p = reinterpret_cast<const char*>(node.data() + at);
      // strnlen stops at the first zero or at the segment length, so a full-length segment without
      // padding is still read correctly.
      entry.segments.emplace_back(p, ::strnlen(p, length));
      if (!entry.segments.back().empty()) last = s + 1;
      at += length;
    }
    // Trailing empty segments are dropped, but segment 1 is always kept: texts "a", "", "b", ""
    // give three segments, with the middle one empty.
    entry.segments.resize(std::max<std::size_t>(last, 1));
    return entry;
  }

  std::span<const std::uint8_t> m_image;
  const TreeFormat& m_format;
  NodeGeometry m_geometry;
  // Offsets of every node parsed so far in this image.
  std::set<std::uint32_t> m_seen;
};

}  // namespace

bool ValidateTree(const TreeContents& contents, std::string* error) {
  // The format is checked first, so entries are only checked against a format known to be good.
  return ValidateFormat(contents.format, error) && ValidateEntries(contents.format, contents.entries, 0, error);
}

std::optional<std::vector<std::uint8_t>> BuildTreeImage(const TreeContents& contents, std::string* error) {
  // Validating first lets the builder rely on segments that fit and on keys that are all distinct.
  if (!ValidateTree(contents, error)) return std::nullopt;
  ImageBuilder builder(contents.format);
  if (!builder.Build(contents.entries, error)) return std::nullopt;
  return builder.Take();
}

std::optional<TreeContents> ParseTreeImage(std::span<const std::uint8_t> image, std::string* error) {
  // The header fields below are read at fixed offsets, so a shorter image is refused before any of
  // them is touched.
  if (image.size() < smbtree::kHeaderSize) {
    SetError(error, "not a tree file: shorter than its header");
    return std::nullopt;
  }
  std::optional<smbtree::Layout> layout = smbtree::LayoutFromMagic(image);
  if (!layout) {
    SetError(error, "not a tree file: unknown magic");
    return std::nullopt;
  }
  TreeContents contents;
  contents.format.layout = *layout;
  contents.format.version =
      *layout == smbtree::Layout::Wide ? 2 : smbtree::VersionFromByte(image[smbtree::kVersionOffset]);
  for (std::size_t i = 0; i < smbtree::kSegmentCount; ++i) {
    contents.format.segmentLengths[i] = smbtree::LoadBE32(image.data() + smbtree::kSegmentLengthOffset + 4 * i);
  }
  contents.format.keySize = smbtree::LoadBE32(image.data() + smbtree::kKeySizeOffset);
  contents.format.rootValue = smbtree::LoadBE32(image.data() + smbtree::kRootValueOffset);
  // The header's lengths come from the file and are checked like a caller's format before any node
  // is decoded with them.
  if (!ValidateFormat(contents.format, error)) return std::nullopt;
  ImageParser parser(image, contents.format);
  if (!parser.ParseTree(smbtree::LoadBE32(image.data() + smbtree::kRootNodeOffset), 0, &contents.entries, error)) {
    return std::nullopt;
  }
  return contents;
}

bool WriteTreeFile(const std::filesystem::path& path, const TreeContents& contents, std::string* error) {
  std::optional<std::vector<std::uint8_t>> image = BuildTreeImage(contents, error);
  if (!image) return false;
  std::string_view bytes(reinterpret_cast<const char*>(image->data()), image->size());
  // Only a fully built image reaches the disk; a validation or size failure returns before any
  // file is written.
  return WriteFileAtomically(path, bytes, error);
}

std::optional<TreeContents> ReadTreeFile(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetError(error, "cannot open " + path.string());
    return std::nullopt;
  }
  // The whole file is read into memory, since node offsets may point anywhere in it.
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    SetError(error, "cannot read " + path.string());
    return std::nullopt;
  }
  std::string reason;
  std::optional<TreeContents> contents = ParseTreeImage(image, &reason);
  // The reason is prefixed with the path, so the message says which file is damaged.
  if (!contents) SetError(error, path.string() + ": " + reason);
  return contents;
}

}  // namespace zelko::web
