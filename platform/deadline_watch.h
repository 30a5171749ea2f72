// DeadlineWatch: the one thread that ends what has run too long (the mail
// server's connections and delivery attempts), instead of a waiting thread
// for each.
//
// Watch() registers a limit and an action; once the limit has passed on the
// watch's clock, the action runs on the watch's thread, unless Drop() came
// first. An action should be short (shut a socket down, write one file):
// the others wait behind it. Drop() returns once the action cannot run any
// more; when it runs at that moment, Drop() waits for its end, so whoever
// drops a job may free what its action uses.
//
// Thread-safe. The thread starts with the first Watch() and ends in Stop()
// (or the destructor), which joins it; what is still watched then never
// runs. Without a thread (none could be started) Watch() gives nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace zelko {

class DeadlineWatch {
 public:
  using Id = std::uint64_t;

  explicit DeadlineWatch(Clock& clock = RealClock()) : m_clock(clock) {}
  ~DeadlineWatch() { Stop(); }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Nothing when the watch is stopped or its thread cannot be started.
  std::optional<Id> Watch(std::chrono::milliseconds limit, std::function<void()> action);
  void Drop(Id id);
  void Stop();
  // Jobs watched now (neither run nor dropped).
  std::size_t Watched() const;

 private:
  void Run();

  Clock& m_clock;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;                                                    // a new job, or a stop
  std::condition_variable m_finished;                                                // an action has ended
  std::map<std::pair<std::chrono::milliseconds, Id>, std::function<void()>> m_jobs;  // by deadline
  std::map<Id, std::chrono::milliseconds> m_deadlines;
  Id m_next = 1;
  Id m_running = 0;  // the job whose action runs now
  std::uint64_t m_changes = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace zelko
