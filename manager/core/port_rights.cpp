// Who may bind a port below 1024; see port_rights.h.
#include "manager/core/port_rights.h"

#include <linux/capability.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace zelko {
namespace {

constexpr int kUnprivilegedPortStartDefault = 1024;

uint32_t LittleEndian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  // Built low byte first, so the host's byte order does not matter; the caller must supply at
  // least four bytes from `at`.
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

int UnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = kUnprivilegedPortStartDefault;
  // A missing or unreadable file falls back to 1024.
  if (!(in >> start)) return kUnprivilegedPortStartDefault;
  return start;
}

}  // namespace

bool GrantsBindService(std::string_view value) {
  // Fewer than four bytes cannot hold the magic word.
  if (value.size() < 4) return false;
  const uint32_t magic = LittleEndian32(value, 0);
  size_t size = 0;
  // The revision bits of the magic word pick the size the value must reach; an unknown revision
  // refuses.
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      size = XATTR_CAPS_SZ_1;
      break;
    case VFS_CAP_REVISION_2:
      size = XATTR_CAPS_SZ_2;
      break;
    case VFS_CAP_REVISION_3:
      size = XATTR_CAPS_SZ_3;
      break;
    default:
      return false;
  }
  // A value shorter than its revision's size, or one without the effective flag, does not count as
  // a grant.
  if (value.size() < size || (magic & VFS_CAP_FLAGS_EFFECTIVE) == 0) return false;
  // The first permitted word follows the magic; bit 10 is the capability.
  return (LittleEndian32(value, 4) & CAP_TO_MASK(CAP_NET_BIND_SERVICE)) != 0;
}

bool LauncherMayBind(const std::string& launcher, int port) {
  // A port at or above the unprivileged start, or a root effective user, needs no capability.
  if (port >= UnprivilegedPortStart() || ::geteuid() == 0) return true;
  char value[XATTR_CAPS_SZ_3 + 16];
  // Follows a link: the per-user folder links to the installed launcher.
  ssize_t size = ::getxattr(launcher.c_str(), "security.capability", value, sizeof value);
  // A failed getxattr, such as no attribute or a value larger than the buffer, returns -1 and so
  // refuses.
  return size > 0 && GrantsBindService(std::string_view(value, static_cast<size_t>(size)));
}

int ProposedInstancePort(const std::string& launcher) {
  // kProposedPort only when the launcher may bind it, otherwise kProposedUnprivilegedPort.
  return LauncherMayBind(launcher, kProposedPort) ? kProposedPort : kProposedUnprivilegedPort;
}

}  // namespace zelko
