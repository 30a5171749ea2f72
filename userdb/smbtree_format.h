// The on-disk form of B-tree files (the instances' user.db), shared by the
// writer, the whole-file reader and the lookup reader of this library so all
// agree byte for byte: magics, header fields, node geometry, the word numbers
// inside a node, the one-byte scramble of key areas and the big-endian word
// helpers.
//
// Header only, no I/O, no state: every function here is a pure computation
// and may be used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelko::smbtree {

// ---- Header (76 bytes at offset 0) ----------------------------------------
inline constexpr std::size_t kHeaderSize = 76;
inline constexpr std::size_t kMagicSize = 6;
inline constexpr std::string_view kNarrowMagic = "mbtree";  // narrow node layout
inline constexpr std::string_view kWideMagic = "mbtr++";    // wide node layout
inline constexpr std::size_t kVersionOffset = 10;           // '1' or '2', narrow layout only
inline constexpr std::size_t kRootNodeOffset = 16;          // root node of the top-level tree, 0 = empty
inline constexpr std::size_t kRootValueOffset = 32;         // value reported for the empty tree path
inline constexpr std::size_t kSegmentLengthOffset = 36;     // four words: segment lengths 1 to 4
inline constexpr std::size_t kKeySizeOffset = 52;           // K, the size of one key slot
inline constexpr std::size_t kSegmentCount = 4;

// ---- Nodes -------------------------------------------------------------------
inline constexpr std::uint32_t kMaxKeys = 8;  // key slots per node
// Word numbers inside a node.
inline constexpr std::size_t kCountWord = 3;         // n, the number of keys
inline constexpr std::size_t kChildWord = 4;         // c0..c8
inline constexpr std::size_t kSubtreeWord = 13;      // per key: root of the nested tree
inline constexpr std::size_t kValueWord = 21;        // per key: value
inline constexpr std::size_t kSecondValueWord = 29;  // per key: second value (wide layout)

inline constexpr std::size_t kNarrowV2Words = 29;
inline constexpr std::size_t kNarrowV1Words = 119;
inline constexpr std::size_t kWideWords = 55;
inline constexpr std::size_t kNarrowKeyAreaStart = 116;
inline constexpr std::size_t kWideKeyAreaStart = 220;

// Largest key slot either side accepts. Real files use a few dozen bytes;
// anything far above is a damaged header, and refusing it keeps a node
// allocation small.
inline constexpr std::uint32_t kMaxKeySize = 4096;

// The byte mask of key areas. A byte that is neither 0 nor the mask is stored
// as its exclusive-or with the mask; 0 and the mask stay as they are. The rule
// is its own inverse, so scrambling and unscrambling are the same step.
inline constexpr std::uint8_t kScrambleMask = 0x5A;

constexpr std::uint8_t ScrambleByte(std::uint8_t b) {
  return (b == 0 || b == kScrambleMask) ? b : static_cast<std::uint8_t>(b ^ kScrambleMask);
}

inline void ScrambleBytes(std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) b = ScrambleByte(b);
}

enum class Layout { Narrow, Wide };

// Where things lie in one node of a given layout, version and K.
struct NodeGeometry {
  std::size_t words = 0;         // W: leading words converted from big-endian
  std::size_t keyAreaStart = 0;  // first byte of key slot 0
  std::size_t keySize = 0;       // K
  std::size_t nodeSize = 0;      // 4 * W + 8 * K
  bool wide = false;
};

// Version: 1 or 2 (narrow layout only; other values are clamped). K must not
// exceed kMaxKeySize.
constexpr NodeGeometry GeometryFor(Layout layout, int version, std::uint32_t keySize) {
  NodeGeometry g;
  g.wide = layout == Layout::Wide;
  if (g.wide) {
    g.words = kWideWords;
    g.keyAreaStart = kWideKeyAreaStart;
  } else {
    g.words = version <= 1 ? kNarrowV1Words : kNarrowV2Words;
    g.keyAreaStart = kNarrowKeyAreaStart;
  }
  g.keySize = keySize;
  g.nodeSize = 4 * g.words + kMaxKeys * static_cast<std::size_t>(keySize);
  return g;
}

// The version byte at offset 10, read as a decimal digit: below 1 (a non-digit
// included) counts as 1, above 2 as 2.
constexpr int VersionFromByte(std::uint8_t b) {
  if (b < '0' || b > '9') return 1;
  int v = b - '0';
  return v < 1 ? 1 : (v > 2 ? 2 : v);
}

constexpr std::optional<Layout> LayoutFromMagic(std::span<const std::uint8_t> header) {
  if (header.size() < kMagicSize) return std::nullopt;
  std::string_view magic(reinterpret_cast<const char*>(header.data()), kMagicSize);
  if (magic == kNarrowMagic) return Layout::Narrow;
  if (magic == kWideMagic) return Layout::Wide;
  return std::nullopt;
}

// ---- Big-endian words -------------------------------------------------------------
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace zelko::smbtree
