/*
 * Builds a std::tm from a full year and a 1-12 month, and turns it into a time_t: read as local
 * time through mktime, or as UTC through timegm.
 */
#include "tests/support/local_date.h"

namespace zelko::test {

std::tm LocalDate(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

// mktime works out daylight saving time itself, because LocalDate sets tm_isdst to -1.
std::time_t LocalTimestamp(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = LocalDate(year, month, day, hour, minute, second);
  return std::mktime(&t);
}

std::time_t UtcTimestamp(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = LocalDate(year, month, day, hour, minute, second);
  return ::timegm(&t);
}

}  // namespace zelko::test
