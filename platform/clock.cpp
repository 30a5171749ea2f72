// The real clock and the manual clock of the tests.
#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace zelko {
namespace {

std::optional<std::tm> ToLocal(std::time_t when) {
  // The time zone is read once, before any thread reads it: localtime_r
  // leaves tm_zone pointing into the zone's names, which glibc makes on
  // its first calls under a lock that the thread checker cannot see.
  static const bool zoneRead = [] {
    ::tzset();
    // Only the side effect matters here. The static is initialised once, even under concurrent
    // first calls, and the result is discarded.
    std::time_t now = std::time(nullptr);
    std::tm first{};
    return ::localtime_r(&now, &first) != nullptr;
  }();
  (void)zoneRead;
  std::tm result{};
  if (::localtime_r(&when, &result) == nullptr) return std::nullopt;
  return result;
}

}  // namespace

std::optional<std::time_t> SystemClock::Now() {
  std::time_t now = std::time(nullptr);
  // time() reports failure as -1, which becomes nothing.
  if (now == static_cast<std::time_t>(-1)) return std::nullopt;
  return now;
}

std::optional<std::tm> SystemClock::LocalTime(std::time_t when) { return ToLocal(when); }

void SystemClock::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::optional<std::time_t> ManualClock::Now() {
  std::lock_guard lock(m_mutex);
  if (!m_readable) return std::nullopt;
  return m_now;
}

std::optional<std::tm> ManualClock::LocalTime(std::time_t when) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_readable) return std::nullopt;
  }
  return ToLocal(when);
}

void ManualClock::Sleep(std::chrono::milliseconds duration) {
  std::lock_guard lock(m_mutex);
  // Only Sleep adds to m_slept. Advance moves the time without counting it as slept.
  m_slept += duration;
  AdvanceLocked(duration);
}

void ManualClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(m_mutex);
  AdvanceLocked(duration);
}

// Milliseconds are carried until they make whole seconds. For example, 700 ms leaves m_now as it
// was with 700 pending. A further 500 ms makes 1200, adds 1 s to m_now and keeps 200.
void ManualClock::AdvanceLocked(std::chrono::milliseconds duration) {
  m_elapsed += duration;
  m_subSecond += duration;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(m_subSecond);
  m_now += static_cast<std::time_t>(whole.count());
  m_subSecond -= whole;
}

// This is for callers that already hold m_mutex.
std::chrono::milliseconds ManualClock::ElapsedLocked() const { return m_elapsed; }

std::chrono::milliseconds ManualClock::Elapsed() {
  std::lock_guard lock(m_mutex);
  return m_elapsed;
}

// This polls instead of computing a timeout, because the time moves only when another thread calls
// Sleep or Advance. It returns false only once m_elapsed has been moved to the deadline.
bool ManualClock::WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                            std::chrono::milliseconds deadline, const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    {
      // m_mutex is held only briefly here, while the caller's lock stays held.
      std::lock_guard own(m_mutex);
      if (ElapsedLocked() >= deadline) return false;
    }
    // A real 1 ms wait releases the caller's lock so other threads can change what done reads.
    wake.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void ManualClock::Set(std::time_t now) {
  std::lock_guard lock(m_mutex);
  m_now = now;
  // The pending sub-second part is dropped, and m_elapsed is left alone, so deadlines measured in
  // Elapsed() are unaffected by Set.
  m_subSecond = std::chrono::milliseconds{0};
}

void ManualClock::SetReadable(bool readable) {
  std::lock_guard lock(m_mutex);
  m_readable = readable;
}

std::chrono::milliseconds ManualClock::Slept() const {
  std::lock_guard lock(m_mutex);
  return m_slept;
}

// A function-local static, built on the first call and shared by all later ones.
Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zelko
