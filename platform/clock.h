// Clock: every reading of the wall clock, every conversion to local time and
// every wait of the programs goes through a Clock that the caller hands in,
// so tests can set the time and run the programs' waits without waiting.
// The programs hand in RealClock().
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

namespace zelko {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1 January 1970 UTC; nothing when the clock cannot be read.
  virtual std::optional<std::time_t> Now() = 0;
  // Local time (with tm_gmtoff and tm_zone) of a moment; nothing on failure.
  virtual std::optional<std::tm> LocalTime(std::time_t when) = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Time gone by since some fixed moment, never going back: what deadlines
  // are measured in. Clocks that keep real time need not change it.
  virtual std::chrono::milliseconds Elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  // A wait that another thread can end: waits on `wake` (with `lock` held on
  // its mutex) until `done` holds or Elapsed() has reached `deadline`; true
  // when `done` holds. A deadline rather than a length: a caller that read
  // the time must not wait longer because the time moved on before its wait
  // began. Clocks that keep real time need not change it.
  virtual bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds deadline, const std::function<bool()>& done) {
    return wake.wait_until(lock, std::chrono::steady_clock::time_point(deadline), done);
  }
};

// The real clock: time(), localtime_r(), nanosleep.
class SystemClock final : public Clock {
 public:
  std::optional<std::time_t> Now() override;
  std::optional<std::tm> LocalTime(std::time_t when) override;
  void Sleep(std::chrono::milliseconds duration) override;
};

// A test double: time stands still until set or until Sleep or Advance moves
// it on. A WaitUntil ends when its `done` holds or once the time has been
// moved to its deadline (it looks every millisecond). Local time uses the process's
// TZ, as the real clock does. A test that needs one more thing of it (an
// action at a time, a signal when a wait begins) derives from it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::time_t start = 0) : m_now(start) {}
  std::optional<std::time_t> Now() override;
  std::optional<std::tm> LocalTime(std::time_t when) override;
  void Sleep(std::chrono::milliseconds duration) override;
  std::chrono::milliseconds Elapsed() override;  // moved on by Sleep and Advance
  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                 const std::function<bool()>& done) override;

  void Set(std::time_t now);
  // Moves the time on without counting as slept.
  void Advance(std::chrono::milliseconds duration);
  void SetReadable(bool readable);  // false: Now() and LocalTime() fail
  std::chrono::milliseconds Slept() const;

 private:
  void AdvanceLocked(std::chrono::milliseconds duration);
  std::chrono::milliseconds ElapsedLocked() const;

  mutable std::mutex m_mutex;
  std::time_t m_now;
  std::chrono::milliseconds m_subSecond{0};
  std::chrono::milliseconds m_slept{0};
  std::chrono::milliseconds m_elapsed{0};  // moved on by Sleep and Advance
  bool m_readable = true;
};

// The process's real clock (one SystemClock, shared by every thread).
Clock& RealClock();

// Sleeps on `clock`; a zero wait does not touch it.
inline void Pause(Clock& clock, std::chrono::milliseconds duration) {
  if (duration.count() > 0) clock.Sleep(duration);
}

}  // namespace zelko
