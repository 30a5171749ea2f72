// Port owner lookup; see port_owner.h.
#include "manager/core/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zelko {
namespace {

// The state column's hex code for a listening socket.
constexpr std::string_view kListenState = "0A";

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool AllDigits(const char* text) {
  // An empty name is refused, so only all-digit names such as "1234" count as process ids.
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// True when the process holds one of the sockets open.
bool HoldsSocket(const std::string& pid, const std::vector<unsigned long>& inodes) {
  std::string fdFolder = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fdFolder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[128];
    // One byte is kept back for the terminator; entries such as "." that are not links give length
    // <= 0 and are skipped.
    ssize_t length = ::readlink((fdFolder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    // Only targets of the form socket:[inode] parse; other file descriptors are passed over.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::vector<unsigned long> ListeningInodes(std::string_view table, int port) {
  std::vector<unsigned long> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  // The first line holds the column headings and is dropped.
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A line with fewer than ten fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // The port is the hex after the last colon of the local address: "0100007F:080E" gives 0x80E,
    // port 2062.
    std::string::size_type colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    inodes.push_back(std::strtoul(inode.c_str(), nullptr, 10));
  }
  return inodes;
}

std::optional<PortOwner> FindPortOwner(int port) {
  // IPv4 and IPv6 listeners are merged, so a port held through either one counts.
  std::vector<unsigned long> inodes = ListeningInodes(ReadText("/proc/net/tcp"), port);
  std::vector<unsigned long> six = ListeningInodes(ReadText("/proc/net/tcp6"), port);
  inodes.insert(inodes.end(), six.begin(), six.end());
  // With no listening socket there is no owner, and /proc is never scanned.
  if (inodes.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<PortOwner> owner;
  while (dirent* entry = ::readdir(proc)) {
    // The first process found holding any of the sockets wins; others sharing them are not
    // reported.
    if (!AllDigits(entry->d_name) || !HoldsSocket(entry->d_name, inodes)) continue;
    std::string name = ReadText(std::string("/proc/") + entry->d_name + "/comm");
    // comm ends in a newline, which is dropped here.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    owner = PortOwner{static_cast<pid_t>(std::atoi(entry->d_name)), name};
    break;
  }
  ::closedir(proc);
  return owner;
}

}  // namespace zelko
