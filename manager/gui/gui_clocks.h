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
// Both read the time from the system clock; `divisor` shortens every wait
// (tests and benchmarks only).
#pragma once

#include "platform/clock.h"
#include "platform/stop_flag.h"

namespace zelko {

class EventLoopClock final : public Clock {
 public:
  explicit EventLoopClock(int divisor = 1) : m_divisor(divisor < 1 ? 1 : divisor) {}
  std::optional<std::time_t> Now() override { return m_system.Now(); }
  std::optional<std::tm> LocalTime(std::time_t when) override { return m_system.LocalTime(when); }
  void Sleep(std::chrono::milliseconds duration) override;

 private:
  SystemClock m_system;
  int m_divisor;
};

class StoppableClock final : public Clock {
 public:
  explicit StoppableClock(int divisor = 1) : m_divisor(divisor < 1 ? 1 : divisor) {}
  std::optional<std::time_t> Now() override { return m_system.Now(); }
  std::optional<std::tm> LocalTime(std::time_t when) override { return m_system.LocalTime(when); }
  void Sleep(std::chrono::milliseconds duration) override;

  void Stop() { m_stop.Raise(); }
  bool Stopped() const { return m_stop.Raised(); }

 private:
  SystemClock m_system;
  int m_divisor;
  StopFlag m_stop;
};

}  // namespace zelko
