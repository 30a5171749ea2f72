// Date string, unique names and time stamps of the mail server's texts and
// files. Each call reads the clock it is given and keeps no state, so any
// thread may call them at any time. A clock that cannot be read gives
// nothing.
//
// The process id, the thread id and the pseudo-random numbers come from
// StampSources, which tests replace with ScopedStampSources.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zelko::mail {

struct StampSources {
  std::function<long()> processId;  // getpid()
  std::function<long()> threadId;   // gettid()
  std::function<int()> random;      // non-negative, from a generator seeded at each start
};

// The sources in use now (every member set).
const StampSources& CurrentStampSources();

// Installs sources for the lifetime of the object (tests only); empty
// members keep the source in use before. The sources in use are switched
// by one atomic pointer exchange: a thread that reads them meanwhile sees
// either set whole, never one being written.
class ScopedStampSources {
 public:
  explicit ScopedStampSources(StampSources sources);
  ~ScopedStampSources();
  ScopedStampSources(const ScopedStampSources&) = delete;
  ScopedStampSources& operator=(const ScopedStampSources&) = delete;

 private:
  StampSources m_sources;
  const StampSources* m_previous;
};

long CurrentThreadId();

// "Thu, 2 Dec 1999 08:00:42 +0900 (JST)"; empty when the clock fails.
std::string FormatDate(Clock& clock);

// Base-32 of (clock - 0x28000000), ".", base-32 of the process id, then the
// next random number in decimal: "ul7s80.16i41".
std::optional<std::string> MakeUniqueName(Clock& clock);

// "%d%02d%02d%d%02d%02d%02d%d%d" of the local time, with the thread id and a
// random number. Two stamps of one thread in one second differ only by the
// random number and may be equal: every file named with a stamp is created
// exclusively, and a clash draws a new stamp (WriteNewFile).
std::optional<std::string> MakeStamp(Clock& clock);

// A retry file's time as one number, read once from its text and then
// compared with <=>: the stamp's leading digits as a decimal, so a later
// time is a larger number (the weekday digit sits below the day). A text
// that is no number reads as 0, which is due at once; Never() comes after
// every stamp.
class Stamp {
 public:
  constexpr Stamp() = default;
  static Stamp Parse(std::string_view text);
  static constexpr Stamp Never() { return Stamp(std::numeric_limits<long long>::max()); }
  // NowStamp's time; nothing when the clock fails.
  static std::optional<Stamp> Now(Clock& clock);
  constexpr auto operator<=>(const Stamp&) const = default;

 private:
  constexpr explicit Stamp(long long value) : m_value(value) {}
  long long m_value = 0;
};

// "%d%02d%02d%d%02d%02d%02d" of the local time after a short wait
// (1 ms unless SetNowStampWait changed it).
std::optional<std::string> NowStamp(Clock& clock);

// Set once at start-up, before any thread makes stamps.
void SetNowStampWait(std::chrono::milliseconds wait);

// The same digits for the local time `delay` after now (a retry time).
std::optional<std::string> StampAfter(Clock& clock, std::chrono::seconds delay);

// The local time a NowStamp or StampAfter text stands for (year, month,
// day, weekday, hour, minute, second; tm_isdst -1); nothing for a text of
// another shape.
std::optional<std::tm> ParseStamp(std::string_view stamp);

// Base-32 digits "0-9a-v", most significant first; 0 gives no digits.
std::string ToBase32(unsigned long value);

}  // namespace zelko::mail
