// When a failed delivery is tried again.
//
// A failed attempt writes its retry file with the time of the next attempt
// instead of the time of the failure: the try count just stepped picks the
// wait. Messages wait 5, 10, 20, 40, 80, 160, 240, 240 and 240 minutes
// between their ten attempts (about 17 hours until the sender gets a
// non-delivery report); reports wait 10, 30 and 60 minutes between their four.
// A count that is used up (10 or more, -5 or less) waits for nothing: the
// next pass gives the message up or drops the report.
//
// ZELKOMAIL_RETRY_DELAYS replaces both lists with one: seconds,
// comma-separated, the last one repeating; "0" retries at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/queue/try_file.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"

namespace zelko::mail {

inline constexpr const char* kRetryDelaysVariable = "ZELKOMAIL_RETRY_DELAYS";

struct RetrySchedule {
  // Wait after the 1st, 2nd, ... failed attempt; the last one repeats.
  std::vector<std::chrono::seconds> messageDelays;
  std::vector<std::chrono::seconds> reportDelays;

  static RetrySchedule Default();
  // The same delays for messages and reports.
  static RetrySchedule Uniform(std::vector<std::chrono::seconds> delays);

  // The wait before the next attempt of a record whose try count has just
  // been stepped to `tryCount`.
  std::chrono::seconds DelayAfter(std::int32_t tryCount) const;
};

// "300,600,1200": seconds, comma-separated, at least one; nothing for any
// other text (blanks, signs, empty entries, values over a year).
std::optional<std::vector<std::chrono::seconds>> ParseRetryDelays(std::string_view text);

// The retry time of a record whose count has just been stepped to
// `tryCount`: NowStamp digits of the clock's now plus its delay.
std::optional<std::string> RetryStamp(Clock& clock, const RetrySchedule& schedule, std::int32_t tryCount);

// False when the record's time lies after now: the attempt is not due yet.
// IsDueAt compares with a given moment.
bool IsDue(const TryRecord& record, Clock& clock);
bool IsDueAt(const TryRecord& record, Stamp now);

// The try-count step: away from zero (up for a message, down for a report).
std::int32_t StepTryCount(std::int32_t count);

}  // namespace zelko::mail
