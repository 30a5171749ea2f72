// Date string, unique names and stamps over a manual clock and fixed
// process id, thread id and random numbers.
#include "mailserver/text/stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "tests/support/local_date.h"
#include "tests/support/scoped_env.h"

namespace zelko::mail {
namespace {

using test::ScopedTimeZone;
using test::UtcTimestamp;

StampSources Fixed(long pid, long tid, int random) {
  return StampSources{[pid] { return pid; }, [tid] { return tid; }, [random] { return random; }};
}

TEST(FormatDateTest, OffsetsAndZoneNames) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* expected;
  };
  const Case cases[] = {
      // Just after local midnight east of UTC.
      {"Asia/Tokyo", UtcTimestamp(1999, 12, 1, 15, 0, 42), "Thu, 2 Dec 1999 00:00:42 +0900 (JST)"},
      {"Asia/Tokyo", UtcTimestamp(1999, 12, 1, 23, 0, 42), "Thu, 2 Dec 1999 08:00:42 +0900 (JST)"},
      // Just before local midnight west of UTC.
      {"America/New_York", UtcTimestamp(2000, 1, 4, 4, 59, 59), "Mon, 3 Jan 2000 23:59:59 -0500 (EST)"},
      {"America/New_York", UtcTimestamp(2000, 7, 4, 3, 59, 0), "Mon, 3 Jul 2000 23:59:00 -0400 (EDT)"},
      {"America/St_Johns", UtcTimestamp(2000, 1, 4, 3, 0, 0), "Mon, 3 Jan 2000 23:30:00 -0330 (NST)"},
      {"Asia/Kolkata", UtcTimestamp(2000, 1, 1, 0, 0, 0), "Sat, 1 Jan 2000 05:30:00 +0530 (IST)"},
      {"UTC", UtcTimestamp(2026, 12, 13, 9, 5, 1), "Sun, 13 Dec 2026 09:05:01 +0000 (UTC)"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    ManualClock clock(c.when);
    ScopedClock scoped(clock);
    EXPECT_EQ(FormatDate(), c.expected) << c.zone;
  }
}

TEST(FormatDateTest, UnreadableClockGivesNothing) {
  ManualClock clock(1);
  clock.SetReadable(false);
  ScopedClock scoped(clock);
  EXPECT_EQ(FormatDate(), "");
}

TEST(MakeUniqueNameTest, Names) {
  struct Case {
    const char* name;
    std::time_t clock;
    long pid;
    int random;
    const char* expected;
  };
  const Case cases[] = {
      {"worked example", 1700000000, 1234, 41, "ul7s80.16i41"},
      {"zero digits are left out", 0x28000000, 0, 5, ".5"},
      {"one digit each", 0x28000000 + 31, 31, 0, "v.v0"},
      // The clock taken as an unsigned 32-bit count: before the epoch it wraps.
      {"before the epoch", 0x28000000 - 1, 1, 9, "3vvvvvv.19"},
      {"random in decimal", 0x28000000 + 32, 32, 2147483647, "10.102147483647"},
  };
  for (const Case& c : cases) {
    ManualClock clock(c.clock);
    ScopedClock scoped(clock);
    ScopedStampSources sources(Fixed(c.pid, 1, c.random));
    EXPECT_EQ(MakeUniqueName(), c.expected) << c.name;
  }
}

TEST(MakeUniqueNameTest, ClockReadingZeroIsReadAgainAfterOneMillisecond) {
  ManualClock clock(0);
  ScopedClock scoped(clock);
  ScopedStampSources sources(Fixed(1, 1, 0));
  EXPECT_TRUE(MakeUniqueName());
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(1));
}

TEST(MakeUniqueNameTest, UnreadableClockGivesNothing) {
  ManualClock clock(1700000000);
  clock.SetReadable(false);
  ScopedClock scoped(clock);
  EXPECT_FALSE(MakeUniqueName());
}

TEST(NowStampTest, WeekdayDigitBetweenDayAndHour) {
  ScopedTimeZone zone("UTC");
  ManualClock clock(UtcTimestamp(2000, 3, 5, 7, 8, 9));
  ScopedClock scoped(clock);
  EXPECT_EQ(NowStamp(), "200003050070809");
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(1));
}

TEST(NowStampTest, StampsCompareInTheOrderOfTheMoments) {
  ScopedTimeZone zone("UTC");
  ManualClock clock(UtcTimestamp(2000, 3, 5, 23, 59, 59));
  ScopedClock scoped(clock);
  auto first = NowStamp();
  clock.Set(UtcTimestamp(2000, 3, 6, 0, 0, 0));
  auto second = NowStamp();
  ASSERT_TRUE(first && second);
  EXPECT_LT(std::stoll(*first), std::stoll(*second));
}

TEST(MakeStampTest, AddsThreadAndRandomWithoutWaiting) {
  ScopedTimeZone zone("UTC");
  ManualClock clock(UtcTimestamp(2000, 3, 5, 7, 8, 9));
  ScopedClock scoped(clock);
  ScopedStampSources sources(Fixed(1, 4321, 17));
  EXPECT_EQ(MakeStamp(), "200003050070809432117");
  EXPECT_EQ(MakeStamp(), "200003050070809432117");  // equal within a second: WriteNewFile draws again
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(0));
}

TEST(NowStampTest, PacingOffDoesNotWait) {
  ManualClock clock(1700000000);
  ScopedClock scoped(clock);
  SetNowStampWait(std::chrono::milliseconds{0});
  EXPECT_TRUE(NowStamp());
  SetNowStampWait(std::chrono::milliseconds{1});
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(0));
}

TEST(StampsTest, UnreadableLocalTimeGivesNothing) {
  ManualClock clock(1);
  clock.SetReadable(false);
  ScopedClock scoped(clock);
  EXPECT_FALSE(MakeStamp());
  EXPECT_FALSE(NowStamp());
}

TEST(ScopedStampSourcesTest, NestedSourcesKeepTheUnsetMembersAndComeBack) {
  ManualClock clock(1700000000);
  ScopedClock scoped(clock);
  const long realPid = CurrentStampSources().processId();
  {
    ScopedStampSources outer(Fixed(1234, 1, 41));
    {
      ScopedStampSources inner(StampSources{nullptr, nullptr, [] { return 7; }});
      EXPECT_EQ(MakeUniqueName(), "ul7s80.16i7");  // the outer process id stays
    }
    EXPECT_EQ(MakeUniqueName(), "ul7s80.16i41");
  }
  EXPECT_EQ(CurrentStampSources().processId(), realPid);
}

TEST(ToBase32Test, Digits) {
  EXPECT_EQ(ToBase32(0), "");
  EXPECT_EQ(ToBase32(31), "v");
  EXPECT_EQ(ToBase32(32), "10");
  EXPECT_EQ(ToBase32(1234), "16i");
}

}  // namespace
}  // namespace zelko::mail
