// SenderThread: the thread that delivers the outbound spool. Started once,
// after the listener, for the life of the server.
//
// The server owns a SenderStop and hands it to the thread: every wait of the
// sender goes through SenderStop::WaitFor, so a stop request wakes it at once
// and the server's Stop can join the thread without waiting out a scan
// interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelko::mail {

class SenderStop {
 public:
  // Raises the flag and wakes a sender that waits; later waits end at once.
  void Request();
  bool requested() const;
  // Waits at most `limit`; true when a stop was requested before or during
  // the wait.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_requested = false;
};

// Not yet delivering: returns at once.
void SenderThread(SenderStop& stop);

}  // namespace zelko::mail
