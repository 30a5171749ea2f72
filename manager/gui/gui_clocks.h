// The clocks the window gives the manager core.
//
// EventLoopClock: the UI thread's clock. A wait runs a local event loop until
// a timer ends it, so the window keeps painting and its timers keep firing
// while an operation waits (a start's probes, a stop's polls). An operation
// still runs its steps in their order; the window takes care that no second
// command starts meanwhile.
//
// StoppableClock: the clock of a worker thread. A wait ends early, for good,
// once Stop() was called, so a window that closes never waits for a worker
// that sleeps.
//
// Both read the time from the system clock (SystemTimeClock); `divisor`
// shortens every wait (tests and benchmarks only).
#pragma once

#include "platform/clock.h"
#include "platform/stop_flag.h"

namespace zelko {

// What both clocks share: the time from the system clock, and the divisor.
// Each says only how it waits.
class SystemTimeClock : public Clock {
 public:
  std::optional<std::time_t> Now() final { return m_system.Now(); }
  std::optional<std::tm> LocalTime(std::time_t when) final { return m_system.LocalTime(when); }

 protected:
  explicit SystemTimeClock(int divisor) : m_divisor(divisor < 1 ? 1 : divisor) {}
  // A wait of `duration`, shortened by the divisor.
  std::chrono::milliseconds Shortened(std::chrono::milliseconds duration) const { return duration / m_divisor; }

 private:
  SystemClock m_system;
  int m_divisor;
};

class EventLoopClock final : public SystemTimeClock {
 public:
  explicit EventLoopClock(int divisor = 1) : SystemTimeClock(divisor) {}
  void Sleep(std::chrono::milliseconds duration) override;
};

class StoppableClock final : public SystemTimeClock {
 public:
  explicit StoppableClock(int divisor = 1) : SystemTimeClock(divisor) {}
  void Sleep(std::chrono::milliseconds duration) override;

  void Stop() { m_stop.Raise(); }
  bool Stopped() const { return m_stop.Raised(); }

 private:
  StopFlag m_stop;
};

}  // namespace zelko
