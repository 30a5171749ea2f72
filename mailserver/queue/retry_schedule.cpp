// Retry delays by try count.
#include "mailserver/queue/retry_schedule.h"

#include <algorithm>
#include <limits>

#include "mailserver/queue/try_file.h"
#include "mailserver/text/stamps.h"
#include "platform/decimal.h"

namespace zelko::mail {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// 366 days of 24 hours, 31,622,400 seconds: the largest single delay ParseRetryDelays accepts.
constexpr seconds kLongestDelay = std::chrono::hours(24 * 366);

seconds Pick(const std::vector<seconds>& delays, std::size_t failures) {
  if (delays.empty() || failures == 0) return seconds(0);
  // Failure n picks entry n-1, and counts past the list reuse its last entry: with the default
  // message list, 3 failures give 20 minutes, 12 would give the ninth entry, 240.
  return delays[std::min(failures, delays.size()) - 1];
}

}  // namespace

RetrySchedule RetrySchedule::Default() {
  RetrySchedule schedule;
  for (int m : {5, 10, 20, 40, 80, 160, 240, 240, 240}) schedule.messageDelays.push_back(minutes(m));
  for (int m : {10, 30, 60}) schedule.reportDelays.push_back(minutes(m));
  return schedule;
}

RetrySchedule RetrySchedule::Uniform(std::vector<seconds> delays) {
  RetrySchedule schedule;
  // Copied before the move below, so both lists get the same delays.
  schedule.messageDelays = delays;
  schedule.reportDelays = std::move(delays);
  return schedule;
}

seconds RetrySchedule::DelayAfter(std::int32_t tryCount) const {
  // A used-up count waits for nothing, so the next pass gives up or drops at once.
  if (tryCount >= kGiveUpTryCount || tryCount <= kDropReportTryCount) return seconds(0);
  // A message starts at 0, so count n follows its n-th failure; a report
  // starts at -1, so count -n follows its (n-1)-th.
  if (tryCount > 0) return Pick(messageDelays, static_cast<std::size_t>(tryCount));
  // A report stepped to -3 has failed twice, so it takes reportDelays[1], 30 minutes by default.
  if (tryCount < -1) return Pick(reportDelays, static_cast<std::size_t>(-tryCount - 1));
  // Count 0 or -1: no attempt has failed yet.
  return seconds(0);
}

std::optional<std::vector<seconds>> ParseRetryDelays(std::string_view text) {
  std::vector<seconds> delays;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Each item between commas must parse within 0..kLongestDelay, or the whole text yields
    // nothing.
    std::optional<long long> value = ParseDecimal(item, 0, kLongestDelay.count());
    if (!value) return std::nullopt;
    delays.emplace_back(*value);
    if (comma == std::string_view::npos) return delays;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> RetryStamp(Clock& clock, const RetrySchedule& schedule, std::int32_t tryCount) {
  return StampAfter(clock, schedule.DelayAfter(tryCount));
}

bool IsDue(const TryRecord& record, Clock& clock) { return IsDueAt(record, Stamp::Now(clock).value_or(Stamp())); }

// A record whose time equals now is already due.
bool IsDueAt(const TryRecord& record, Stamp now) { return Stamp::Parse(record.time) <= now; }

std::int32_t StepTryCount(std::int32_t count) { return count >= 0 ? count + 1 : count - 1; }

}  // namespace zelko::mail
