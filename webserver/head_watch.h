// The bound on how long a client may take to send a request head: from the
// moment its connection is taken, and again from the end of each response,
// the next head must be complete within kHeadTimeout, however slowly it
// trickles in. The HTTP library's own time-out counts only silence, so a
// client that sends one byte every few seconds would otherwise hold its
// connection (and its memory) for as long as it likes.
//
// The worker's connection callbacks (on the HTTP library's threads) register
// each connection, say when its head has arrived and when its response is
// done, and remove it when it closes; a watch thread calls ForOverdue, which
// shuts overdue sockets down so the library closes them. One mutex guards the
// table, so a socket is never shut down after its connection was removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace zelko::web {

inline constexpr std::chrono::seconds kHeadTimeout{10};

class HeadWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd = -1;
    bool waitingForHead = true;
    bool shutDown = false;
    Clock::time_point deadline;
  };
  using Handle = std::list<Entry>::iterator;

  Handle Open(int fd, Clock::time_point now);
  void HeadArrived(Handle entry);
  void ResponseDone(Handle entry, Clock::time_point now);
  void Close(Handle entry);

  // Calls `shutDown(fd)` once for each connection whose head is overdue at
  // `now`; the number of them.
  std::size_t ForOverdue(Clock::time_point now, const std::function<void(int)>& shutDown);
  std::size_t size() const;

 private:
  mutable std::mutex m_mutex;
  std::list<Entry> m_entries;
};

}  // namespace zelko::web
