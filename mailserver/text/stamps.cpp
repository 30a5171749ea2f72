// Stamp generators over a given clock.
#include "mailserver/text/stamps.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "platform/clock.h"
#include "platform/decimal.h"

namespace zelko::mail {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::uint32_t kUniqueNameEpoch = 0x28000000;
// MakeUniqueName reads the clock again after this wait when it read 0.
constexpr std::chrono::milliseconds kClockRetryWait{1};

// The random part of names: each thread's generator seeded from the
// system's entropy, so no two starts make the same sequence (rand() never
// seeded did: 1804289383, 1681692777, ...). Non-negative, as rand() is.
int SeededRandom() {
  // thread_local gives each thread its own generator, seeded once on that thread's first call.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Masking to 31 bits keeps the value within int and non-negative.
  return static_cast<int>(generator() & 0x7fffffffU);
}

const StampSources g_realSources{[] { return static_cast<long>(::getpid()); },
                                 [] { return static_cast<long>(::gettid()); }, [] { return SeededRandom(); }};
// The pointer starts at the real sources; in this file only ScopedStampSources swaps it, and every
// read loads it atomically.
std::atomic<const StampSources*> g_sources{&g_realSources};
// The wait StampAfter pauses before each clock read, in milliseconds; it stays 1 unless
// SetNowStampWait stores another value.
std::atomic<long long> g_nowStampWait{1};

const StampSources& Sources() { return *g_sources.load(); }

std::optional<std::tm> LocalNow(Clock& clock) {
  auto now = clock.Now();
  if (!now) return std::nullopt;
  // A failed Now gives nothing before LocalTime is called; otherwise the clock's own conversion
  // gives the result.
  return clock.LocalTime(*now);
}

std::string DateDigits(const std::tm& t) {
  char text[64];
  // The weekday is one digit between day and hour. A four-digit year gives 4+2+2+1+2+2+2 = 15
  // digits, the length ParseStamp requires.
  std::snprintf(text, sizeof text, "%d%02d%02d%d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_wday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace

const StampSources& CurrentStampSources() { return Sources(); }

ScopedStampSources::ScopedStampSources(StampSources sources) : m_sources(std::move(sources)) {
  // Empty members are filled from the set in use now, so the installed set has every member, as
  // CurrentStampSources promises.
  const StampSources& before = Sources();
  if (!m_sources.processId) m_sources.processId = before.processId;
  if (!m_sources.threadId) m_sources.threadId = before.threadId;
  if (!m_sources.random) m_sources.random = before.random;
  // exchange returns the set it replaces, which the destructor restores; nested scopes have to end
  // in reverse order for that to hold.
  m_previous = g_sources.exchange(&m_sources);
}

ScopedStampSources::~ScopedStampSources() { g_sources.store(m_previous); }

long CurrentThreadId() { return Sources().threadId(); }

void SetNowStampWait(std::chrono::milliseconds wait) { g_nowStampWait.store(wait.count()); }

std::string ToBase32(unsigned long value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string digits;
  // Digits are prepended, so the most significant comes first: 1000 is 31*32 + 8, giving "v8".
  for (; value != 0; value /= 32) digits.insert(digits.begin(), kDigits[value % 32]);
  return digits;
}

std::string FormatDate(Clock& clock) {
  auto local = LocalNow(clock);
  if (!local) return {};
  const std::tm& t = *local;
  // tm_gmtoff is seconds east of UTC: 32400 gives 540 minutes, printed "+0900". The hour part
  // carries the sign and the minutes use the absolute value.
  long offsetMinutes = t.tm_gmtoff / 60;
  char text[128];
  // The modulo keeps each table index in range whatever the field holds.
  std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %+03ld%02ld (%s)", kWeekdays[t.tm_wday % 7], t.tm_mday,
                kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offsetMinutes / 60,
                std::labs(offsetMinutes) % 60, t.tm_zone != nullptr ? t.tm_zone : "");
  return text;
}

std::optional<std::string> MakeUniqueName(Clock& clock) {
  auto now = clock.Now();
  // A reading of exactly 0 is retried once after a short sleep, and the second reading is used
  // whatever it is.
  if (now && *now == 0) {
    clock.Sleep(kClockRetryWait);
    now = clock.Now();
  }
  if (!now) return std::nullopt;
  // The clock is taken as an unsigned 32-bit count, as the names always were.
  auto seconds = static_cast<std::uint32_t>(*now) - kUniqueNameEpoch;
  const StampSources& sources = Sources();
  // A seconds count of 0 would give no digits before the dot, since ToBase32(0) is empty.
  return ToBase32(seconds) + "." + ToBase32(static_cast<unsigned long>(sources.processId())) +
         std::to_string(sources.random());
}

std::optional<std::string> MakeStamp(Clock& clock) {
  long thread = CurrentThreadId();
  auto local = LocalNow(clock);
  if (!local) return std::nullopt;
  // Thread id and random number follow the 15 date digits in decimal, so these stamps have no
  // fixed length.
  return DateDigits(*local) + std::to_string(thread) + std::to_string(Sources().random());
}

std::optional<std::string> NowStamp(Clock& clock) { return StampAfter(clock, std::chrono::seconds(0)); }

std::optional<std::string> StampAfter(Clock& clock, std::chrono::seconds delay) {
  // Every stamp, NowStamp included, first pauses on the same clock for the wait g_nowStampWait
  // holds.
  Pause(clock, std::chrono::milliseconds(g_nowStampWait.load()));
  auto now = clock.Now();
  if (!now) return std::nullopt;
  // The delay is added in seconds before the local conversion, so LocalTime handles the rollover
  // of day, month and year.
  auto local = clock.LocalTime(*now + static_cast<std::time_t>(delay.count()));
  if (!local) return std::nullopt;
  return DateDigits(*local);
}

std::optional<std::tm> ParseStamp(std::string_view stamp) {
  // "%d%02d%02d%d%02d%02d%02d": a four-digit year makes 15 digits.
  if (stamp.size() != 15 || stamp.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    // Only digits reach here, so each value is non-negative and at most 9999.
    for (char c : stamp.substr(at, length)) value = value * 10 + (c - '0');
    return value;
  };
  std::tm t{};
  t.tm_year = number(0, 4) - 1900;
  t.tm_mon = number(4, 2) - 1;
  t.tm_mday = number(6, 2);
  // The weekday digit is taken as read and not checked against the date.
  t.tm_wday = number(8, 1);
  t.tm_hour = number(9, 2);
  t.tm_min = number(11, 2);
  t.tm_sec = number(13, 2);
  // tm_isdst -1 leaves it to mktime to decide whether daylight saving applies at that local time.
  t.tm_isdst = -1;
  // A second of 60 allows for a leap second; the day is checked only against 1 to 31.
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  return t;
}

// The bound passed to LeadingDecimal is the largest long long, the same value that Never() holds.
Stamp Stamp::Parse(std::string_view text) { return Stamp(LeadingDecimal(text, std::numeric_limits<long long>::max())); }

std::optional<Stamp> Stamp::Now(Clock& clock) {
  std::optional<std::string> now = NowStamp(clock);
  if (!now) return std::nullopt;
  // Now parses the 15 digits of NowStamp, so it compares directly against stamps read from retry
  // files.
  return Parse(*now);
}

}  // namespace zelko::mail
