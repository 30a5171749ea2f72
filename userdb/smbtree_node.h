// The node codec of B-tree files: the header, one node as stored turned into
// its decoded form and back, read access to a decoded node, the key
// comparison and the position search. Every reader and the writer of this
// library go through it, so the byte layout lives in one place.
//
// Pure functions of their inputs: no I/O, no state; any thread may use them.
// Damaged input gives an empty optional or false, never a read past a span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "userdb/smbtree_format.h"

namespace zelko::userdb {

using SegmentLengths = std::array<std::uint32_t, smbtree::kSegmentCount>;

// The 76-byte header, words in host order.
struct SmbTreeHeader {
  smbtree::Layout layout = smbtree::Layout::Narrow;
  int version = 2;
  std::uint32_t rootNode = 0;
  std::uint32_t rootValue = 0;
  SegmentLengths segmentLengths{};
  std::uint32_t keySize = 0;  // K
};

// Nothing when fewer than 76 bytes are given or the magic is unknown.
std::optional<SmbTreeHeader> ParseSmbTreeHeader(std::span<const std::uint8_t> bytes);

// The 76 header bytes of `header` (the version byte of a wide file is "2").
std::array<std::uint8_t, smbtree::kHeaderSize> EncodeSmbTreeHeader(const SmbTreeHeader& header);

// Turns a node as stored (exactly geometry.nodeSize bytes) into its decoded
// form in place: the leading words to host order, the key area unscrambled.
// False when the size is wrong or the key count is above 8.
bool DecodeSmbTreeNode(std::span<std::uint8_t> node, const smbtree::NodeGeometry& geometry);

// The inverse of DecodeSmbTreeNode: scrambles the key area, then stores the
// leading words big-endian. For version 1 of the narrow layout the leading
// words overlap the key area; doing the steps in this order keeps the two
// exact inverses on any host.
void EncodeSmbTreeNode(std::span<std::uint8_t> node, const smbtree::NodeGeometry& geometry);

// Read access to a decoded node. The span must hold geometry.nodeSize bytes.
class SmbTreeNodeView {
 public:
  SmbTreeNodeView(std::span<const std::uint8_t> node, const smbtree::NodeGeometry& geometry)
      : m_node(node), m_geometry(geometry) {}
  std::uint32_t Count() const { return Word(smbtree::kCountWord); }
  std::uint32_t Child(std::size_t i) const { return Word(smbtree::kChildWord + i); }      // i <= 8
  std::uint32_t Subtree(std::size_t i) const { return Word(smbtree::kSubtreeWord + i); }  // i < 8
  std::uint32_t Value(std::size_t i) const { return Word(smbtree::kValueWord + i); }      // i < 8
  std::uint32_t SecondValue(std::size_t i) const;                                         // 0 when narrow
  std::span<const std::uint8_t> Key(std::size_t i) const {                                // i < 8
    return m_node.subspan(m_geometry.keyAreaStart + i * m_geometry.keySize, m_geometry.keySize);
  }

 private:
  std::uint32_t Word(std::size_t i) const;
  std::span<const std::uint8_t> m_node;
  smbtree::NodeGeometry m_geometry;
};

// Write access to a decoded node (words in host order, key area plain).
class SmbTreeNodeBuilder {
 public:
  SmbTreeNodeBuilder(std::span<std::uint8_t> node, const smbtree::NodeGeometry& geometry)
      : m_node(node), m_geometry(geometry) {}
  void SetCount(std::uint32_t n) { SetWord(smbtree::kCountWord, n); }
  void SetChild(std::size_t i, std::uint32_t offset) { SetWord(smbtree::kChildWord + i, offset); }
  void SetSubtree(std::size_t i, std::uint32_t offset) { SetWord(smbtree::kSubtreeWord + i, offset); }
  void SetValue(std::size_t i, std::uint32_t value) { SetWord(smbtree::kValueWord + i, value); }
  void SetSecondValue(std::size_t i, std::uint32_t value);  // ignored when narrow
  std::span<std::uint8_t> Key(std::size_t i) {
    return m_node.subspan(m_geometry.keyAreaStart + i * m_geometry.keySize, m_geometry.keySize);
  }

 private:
  void SetWord(std::size_t i, std::uint32_t value);
  std::span<std::uint8_t> m_node;
  smbtree::NodeGeometry m_geometry;
};

enum class KeyOrder { Less, Equal, Greater };

// Bytes of a key that the comparison may look at: segment 1, then each later
// segment while its length is above 0.
std::uint64_t ComparedKeyExtent(const SegmentLengths& lengths);

// Compares search key `a` with node key `b` segment by segment. Both spans
// must hold at least ComparedKeyExtent(lengths) bytes.
KeyOrder CompareSmbTreeKeys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                            const SegmentLengths& lengths);

// Index of the first key of the node that is not less than `key`.
std::size_t SmbTreeKeyPosition(const SmbTreeNodeView& node, std::span<const std::uint8_t> key,
                               const SegmentLengths& lengths);

}  // namespace zelko::userdb
