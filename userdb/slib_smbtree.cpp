// B-tree file reader; see slib_smbtree.h for the contract.
#include "userdb/slib_smbtree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zelko::userdb {
namespace {

namespace fmt = zelko::smbtree;

// ---- I/O --------------------------------------------------------------------

// Reads exactly out.size() bytes at `offset`; false on a short read.
bool ReadAt(const SmbTree& tree, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (tree.inMemory) {
    if (offset > tree.memory.size() || tree.memory.size() - offset < out.size()) return false;
    std::memcpy(out.data(), tree.memory.data() + offset, out.size());
    return true;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(tree.file.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and decodes the node at `offset` into `buffer`; sets the error flag
// on any failure.
bool ReadNode(SmbTree& tree, std::uint32_t offset, NodeBuffer& buffer) {
  if (offset < fmt::kHeaderSize) {
    tree.error = true;
    return false;
  }
  buffer.resize(tree.geometry.nodeSize);
  if (!ReadAt(tree, offset, buffer) || !DecodeSmbTreeNode(buffer, tree.geometry)) {
    tree.error = true;
    return false;
  }
  return true;
}

// Header fields and buffers once the first 76 bytes are in.
int TakeHeader(SmbTree& tree, std::span<const std::uint8_t> bytes) {
  std::optional<SmbTreeHeader> header = ParseSmbTreeHeader(bytes);
  // A key slot far above any real one is a damaged header; refusing it keeps
  // the node buffer small.
  if (!header || header->keySize > fmt::kMaxKeySize) return kSmbTreeDamaged;
  tree.header = *header;
  tree.currentNode = header->rootNode;
  tree.geometry = fmt::GeometryFor(header->layout, header->version, header->keySize);
  try {
    tree.node.assign(tree.geometry.nodeSize, 0);
  } catch (const std::bad_alloc&) {
    return kSmbTreeNoMemory;
  }
  return kSmbTreeOk;
}

void ResetHandle(SmbTree& tree) {
  tree.file.Reset();
  tree.memory.clear();
  tree.memory.shrink_to_fit();
  tree.inMemory = false;
  tree.node.clear();
  tree.node.shrink_to_fit();
}

// Closes whatever the handle held and clears every field.
void StartFresh(SmbTree& tree) { tree = SmbTree{}; }

}  // namespace

// ---- Parser part ------------------------------------------------------------

std::vector<std::string> SplitSmbTreePath(std::string_view path) {
  std::vector<std::string> components;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string current;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '^' && i + 1 < path.size() && (path[i + 1] == '/' || path[i + 1] == '^')) {
      current += path[++i];
    } else if (c == '/') {
      components.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  components.push_back(std::move(current));
  return components;
}

// ---- Handle and operations ------------------------------------------------------

int SmbTreeOpen(SmbTree& tree, std::string_view path, int openMode) {
  StartFresh(tree);
  if (path.empty() || path.find('\0') != std::string_view::npos) return kSmbTreeNoFile;
  std::string name(path);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kSmbTreeNoFile;
  tree.file = UniqueFd(::open(name.c_str(), (openMode < 2 ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!tree.file.valid()) return kSmbTreeNoFile;
  tree.path = std::move(name);
  tree.openMode = openMode;
  std::array<std::uint8_t, fmt::kHeaderSize> header{};
  int rc = kSmbTreeDamaged;
  if (::fstat(tree.file.get(), &st) == 0 && ReadAt(tree, 0, header)) {
    tree.fileSize = static_cast<std::uint64_t>(st.st_size);
    rc = TakeHeader(tree, header);
  }
  if (rc != kSmbTreeOk) ResetHandle(tree);
  return rc;
}

int SmbTreeOpenMemory(SmbTree& tree, std::span<const std::uint8_t> bytes) {
  StartFresh(tree);
  try {
    tree.memory.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return kSmbTreeNoMemory;
  }
  tree.inMemory = true;
  tree.fileSize = bytes.size();
  int rc = TakeHeader(tree, bytes);
  if (rc != kSmbTreeOk) ResetHandle(tree);
  return rc;
}

int SmbTreeClose(SmbTree& tree) {
  ResetHandle(tree);
  return kSmbTreeOk;
}

int SmbTreeFind(SmbTree& tree, NodeBuffer& buffer, std::span<const std::uint8_t> key) {
  if (tree.error) return kSmbTreeDamaged;
  if (tree.currentNode == 0) return kSmbTreeNotFound;
  const SegmentLengths& lengths = tree.header.segmentLengths;
  std::uint64_t extent = ComparedKeyExtent(lengths);
  if (extent > tree.header.keySize || extent > key.size()) {
    tree.error = true;  // segments reach past the key slot or the search key
    return kSmbTreeDamaged;
  }
  // In a sound tree every level is another node, so a find never reads more
  // nodes than the file holds; more means the child links loop.
  std::uint64_t maxReads = tree.fileSize / std::max<std::size_t>(tree.geometry.nodeSize, 1) + 1;
  try {
    for (std::uint64_t reads = 1;; ++reads) {
      if (reads > maxReads || !ReadNode(tree, tree.currentNode, buffer)) {
        tree.error = true;
        return kSmbTreeDamaged;
      }
      SmbTreeNodeView node(buffer, tree.geometry);
      std::size_t i = SmbTreeKeyPosition(node, key, lengths);
      if (i < node.Count() && CompareSmbTreeKeys(key, node.Key(i), lengths) == KeyOrder::Equal) {
        tree.foundNode = tree.currentNode;
        tree.foundIndex = static_cast<std::uint32_t>(i);
        tree.foundSubtree = node.Subtree(i);
        tree.foundValue = node.Value(i);
        if (tree.geometry.wide) tree.foundSecondValue = node.SecondValue(i);
        tree.currentNode = tree.foundSubtree;
        return kSmbTreeOk;
      }
      tree.currentNode = node.Child(i);
      if (tree.currentNode == 0) return kSmbTreeNotFound;
    }
  } catch (const std::bad_alloc&) {
    tree.error = true;
    return kSmbTreeDamaged;
  }
}

namespace {

// Finds each component by segment 1 alone; the caller restores the lengths.
int DescendComponents(SmbTree& tree, const std::vector<std::string>& components) {
  tree.header.segmentLengths[1] = 0;
  if (tree.header.segmentLengths[0] > tree.header.keySize) {
    tree.error = true;  // segment 1 reaches past the key slot
    return kSmbTreeDamaged;
  }
  std::vector<std::uint8_t> key;
  for (const std::string& component : components) {
    if (component.empty()) break;
    // Zero-padded to segment 1 so the comparison stays inside the key.
    key.assign(std::max<std::size_t>(component.size(), tree.header.segmentLengths[0]), 0);
    std::memcpy(key.data(), component.data(), component.size());
    int rc = SmbTreeFind(tree, tree.node, key);
    if (rc != kSmbTreeOk) return rc;
  }
  return kSmbTreeOk;
}

}  // namespace

int SmbTreeDescend(SmbTree& tree, std::string_view treePath) {
  if (tree.error) return kSmbTreeDamaged;
  if (treePath.empty() || treePath == "/") {
    tree.foundValue = tree.header.rootValue;
    return kSmbTreeOk;
  }
  SegmentLengths saved = tree.header.segmentLengths;
  int rc = kSmbTreeDamaged;
  try {
    rc = DescendComponents(tree, SplitSmbTreePath(treePath));
  } catch (const std::bad_alloc&) {
    tree.error = true;
  }
  tree.header.segmentLengths = saved;
  return rc;
}

int SmbTreeLookupIn(SmbTree& tree, std::string_view treePath, std::span<std::uint8_t> key, int keyLength) {
  NodeBuffer search;
  try {
    search.assign(tree.geometry.nodeSize, 0);
  } catch (const std::bad_alloc&) {
    SmbTreeClose(tree);
    return kSmbTreeNoMemory;
  }
  int rc = SmbTreeDescend(tree, treePath);
  if (rc != kSmbTreeOk) {
    SmbTreeClose(tree);
    return rc;
  }
  if (tree.header.keySize > key.size()) {
    tree.error = true;  // the found slot would not fit the caller's buffer
    SmbTreeClose(tree);
    return kSmbTreeDamaged;
  }
  if (keyLength > 0) {
    tree.header.segmentLengths[0] = static_cast<std::uint32_t>(keyLength);
    tree.header.segmentLengths[1] = 0;
  }
  rc = SmbTreeFind(tree, search, key);
  if (rc == kSmbTreeOk) {
    std::span<const std::uint8_t> slot = SmbTreeNodeView(search, tree.geometry).Key(tree.foundIndex);
    std::copy(slot.begin(), slot.end(), key.begin());
  }
  SmbTreeClose(tree);
  return rc;
}

int SmbTreeLookup(std::string_view filePath, std::string_view treePath, std::span<std::uint8_t> key, int keyLength) {
  SmbTree tree;
  int rc = SmbTreeOpen(tree, filePath, 0);
  if (rc != kSmbTreeOk) return rc;
  return SmbTreeLookupIn(tree, treePath, key, keyLength);
}

}  // namespace zelko::userdb
