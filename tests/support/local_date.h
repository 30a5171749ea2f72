// Dates for tests: a calendar date and time of day as the C library takes
// them (std::tm with a year from 1900 and a month from 0), in local time or
// in UTC.
#pragma once

#include <ctime>

namespace zelko::test {

// The local date and time, its daylight saving time left for mktime to find
// (tm_isdst -1); month 1-12.
std::tm LocalDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The moment that local date and time names (mktime of LocalDate).
std::time_t LocalTimestamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The moment that date and time names in UTC.
std::time_t UtcTimestamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace zelko::test
