// Node codec of B-tree files; see smbtree_node.h.
#include "userdb/smbtree_node.h"

#include <cstring>

namespace zelko::userdb {

namespace fmt = zelko::smbtree;

std::optional<SmbTreeHeader> ParseSmbTreeHeader(std::span<const std::uint8_t> bytes) {
  // The magic picks the layout; header words are big-endian on disk and returned in host order,
  // and the version byte is clamped to 1 or 2.
  if (bytes.size() < fmt::kHeaderSize) return std::nullopt;
  std::optional<fmt::Layout> layout = fmt::LayoutFromMagic(bytes);
  if (!layout) return std::nullopt;
  SmbTreeHeader header;
  header.layout = *layout;
  header.version = fmt::VersionFromByte(bytes[fmt::kVersionOffset]);
  header.rootNode = fmt::LoadBE32(bytes.data() + fmt::kRootNodeOffset);
  header.rootValue = fmt::LoadBE32(bytes.data() + fmt::kRootValueOffset);
  for (std::size_t i = 0; i < fmt::kSegmentCount; ++i) {
    header.segmentLengths[i] = fmt::LoadBE32(bytes.data() + fmt::kSegmentLengthOffset + 4 * i);
  }
  header.keySize = fmt::LoadBE32(bytes.data() + fmt::kKeySizeOffset);
  return header;
}

std::array<std::uint8_t, fmt::kHeaderSize> EncodeSmbTreeHeader(const SmbTreeHeader& header) {
  std::array<std::uint8_t, fmt::kHeaderSize> bytes{};
  bool wide = header.layout == fmt::Layout::Wide;
  std::string_view magic = wide ? fmt::kWideMagic : fmt::kNarrowMagic;
  std::memcpy(bytes.data(), magic.data(), fmt::kMagicSize);
  // The version is written as an ASCII digit; wide files always get 2.
  bytes[fmt::kVersionOffset] = static_cast<std::uint8_t>('0' + (wide ? 2 : header.version));
  fmt::StoreBE32(bytes.data() + fmt::kRootNodeOffset, header.rootNode);
  fmt::StoreBE32(bytes.data() + fmt::kRootValueOffset, header.rootValue);
  for (std::size_t i = 0; i < fmt::kSegmentCount; ++i) {
    fmt::StoreBE32(bytes.data() + fmt::kSegmentLengthOffset + 4 * i, header.segmentLengths[i]);
  }
  fmt::StoreBE32(bytes.data() + fmt::kKeySizeOffset, header.keySize);
  return bytes;
}

bool DecodeSmbTreeNode(std::span<std::uint8_t> node, const fmt::NodeGeometry& geometry) {
  // These checks keep the word loop and the key-area subspan inside the node.
  if (node.size() != geometry.nodeSize || geometry.nodeSize < 4 * geometry.words ||
      geometry.nodeSize < geometry.keyAreaStart) {
    return false;
  }
  // Each word is rewritten in place in host order, through memcpy for unaligned access. For narrow
  // version 1 the 119 words reach past byte 116 into the key area, so words are converted before
  // unscrambling, the reverse of EncodeSmbTreeNode.
  for (std::size_t w = 0; w < geometry.words; ++w) {
    std::uint32_t value = fmt::LoadBE32(node.data() + 4 * w);
    std::memcpy(node.data() + 4 * w, &value, 4);
  }
  fmt::ScrambleBytes(node.subspan(geometry.keyAreaStart));
  // The count is checked only here, because before conversion its word is still big-endian.
  return SmbTreeNodeView(node, geometry).Count() <= fmt::kMaxKeys;
}

void EncodeSmbTreeNode(std::span<std::uint8_t> node, const fmt::NodeGeometry& geometry) {
  fmt::ScrambleBytes(node.subspan(geometry.keyAreaStart));
  for (std::size_t w = 0; w < geometry.words; ++w) {
    std::uint32_t value = 0;
    std::memcpy(&value, node.data() + 4 * w, 4);
    fmt::StoreBE32(node.data() + 4 * w, value);
  }
}

std::uint32_t SmbTreeNodeView::Word(std::size_t i) const {
  std::uint32_t value = 0;
  std::memcpy(&value, m_node.data() + 4 * i, 4);
  return value;
}

std::uint32_t SmbTreeNodeView::SecondValue(std::size_t i) const {
  // Narrow nodes have no second-value words, so 0 is returned instead of reading past them.
  return m_geometry.wide ? Word(fmt::kSecondValueWord + i) : 0;
}

void SmbTreeNodeBuilder::SetWord(std::size_t i, std::uint32_t value) { std::memcpy(m_node.data() + 4 * i, &value, 4); }

void SmbTreeNodeBuilder::SetSecondValue(std::size_t i, std::uint32_t value) {
  if (m_geometry.wide) SetWord(fmt::kSecondValueWord + i, value);
}

std::uint64_t ComparedKeyExtent(const SegmentLengths& lengths) {
  // Example: lengths {16, 8, 0, 4} give 24, since segment 4 follows a zero-length segment and is
  // never compared.
  std::uint64_t extent = lengths[0];
  for (std::size_t s = 1; s < lengths.size() && lengths[s] > 0; ++s) extent += lengths[s];
  return extent;
}

namespace {

// One segment: the first differing byte decides; two zero bytes end it equal.
KeyOrder CompareSegment(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) {
    // Bytes compare as unsigned; once both hold a zero the rest of the segment is padding.
    if (a[i] != b[i]) return a[i] < b[i] ? KeyOrder::Less : KeyOrder::Greater;
    if (a[i] == 0) return KeyOrder::Equal;
  }
  return KeyOrder::Equal;
}

}  // namespace

KeyOrder CompareSmbTreeKeys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                            const SegmentLengths& lengths) {
  std::size_t at = 0;
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    // A zero-length segment after the first ends the comparison, matching ComparedKeyExtent.
    if (s > 0 && lengths[s] == 0) break;
    KeyOrder order = CompareSegment(a.data() + at, b.data() + at, lengths[s]);
    if (order != KeyOrder::Equal) return order;
    at += lengths[s];
  }
  return KeyOrder::Equal;
}

std::size_t SmbTreeKeyPosition(const SmbTreeNodeView& node, std::span<const std::uint8_t> key,
                               const SegmentLengths& lengths) {
  std::size_t n = node.Count();
  // A key not greater than key 0, equal included, goes to position 0; a key above the last goes to
  // n, and an empty node gives 0.
  if (CompareSmbTreeKeys(key, node.Key(0), lengths) != KeyOrder::Greater) return 0;
  if (n == 0 || CompareSmbTreeKeys(key, node.Key(n - 1), lengths) == KeyOrder::Greater) return n;
  // Binary search keeping key > Key(lo) and key <= Key(hi). With n = 5 and a key between keys 2
  // and 3: lo 0, hi 4; mid 2 is less, so lo 2; mid 3 is not, so hi 3; 3 is returned.
  std::size_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    std::size_t mid = (lo + hi) / 2;
    if (CompareSmbTreeKeys(key, node.Key(mid), lengths) == KeyOrder::Greater) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace zelko::userdb
