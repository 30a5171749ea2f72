// Date string, unique names and stamps over a manual clock and fixed
// process id, thread id and random numbers.
#include "mailserver/text/stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/local_date.h"
#include "tests/support/scoped_env.h"

namespace zelko::mail {
namespace {

using test::ScopedTimeZone;
using test::UtcTimestamp;

// Builds sources that always return the given process id, thread id and random number, in that
// member order.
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
    // The zone lives for one loop iteration only, so each case formats under its own zone.
    ScopedTimeZone zone(c.zone);
    ManualClock clock(c.when);
    EXPECT_EQ(FormatDate(clock), c.expected) << c.zone;
  }
}

TEST(FormatDateTest, UnreadableClockGivesNothing) {
  ManualClock clock(1);
  clock.SetReadable(false);
  // FormatDate gives an empty string, not an optional, when the time cannot be read.
  EXPECT_EQ(FormatDate(clock), "");
}

TEST(MakeUniqueNameTest, Names) {
  struct Case {
    const char* name;
    std::time_t clock;
    long pid;
    int random;
    const char* expected;
  };
  // A name is the clock counted from 0x28000000 as an unsigned 32-bit number in base 32, then a
  // dot, then the process id in base 32, then the random number in decimal. For example,
  // 1700000000 - 0x28000000 = 1028911360 gives ul7s80, and pid 1234 gives 16i. A reading of
  // 0x28000000 - 1 wraps to 0xFFFFFFFF, which gives 3vvvvvv.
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
    // The thread id is fixed at 1 because no expected name carries it.
    ScopedStampSources sources(Fixed(c.pid, 1, c.random));
    EXPECT_EQ(MakeUniqueName(clock), c.expected) << c.name;
  }
}

TEST(MakeUniqueNameTest, ClockReadingZeroIsReadAgainAfterOneMillisecond) {
  ManualClock clock(0);
  ScopedStampSources sources(Fixed(1, 1, 0));
  EXPECT_TRUE(MakeUniqueName(clock));
  // Slept() totals the waits on the clock: exactly one 1 ms wait comes before the second reading.
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(1));
}

TEST(MakeUniqueNameTest, UnreadableClockGivesNothing) {
  ManualClock clock(1700000000);
  clock.SetReadable(false);
  // With no readable time there is no name at all, rather than one built from a bad reading.
  EXPECT_FALSE(MakeUniqueName(clock));
}

TEST(NowStampTest, WeekdayDigitBetweenDayAndHour) {
  ScopedTimeZone zone("UTC");
  ManualClock clock(UtcTimestamp(2000, 3, 5, 7, 8, 9));
  // The layout is year, month, day, weekday digit (0 for this Sunday), hour, minute and second:
  // 2000 03 05 0 07 08 09.
  EXPECT_EQ(NowStamp(clock), "200003050070809");
  // NowStamp waits 1 ms on the clock on each call.
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(1));
}

TEST(NowStampTest, StampsCompareInTheOrderOfTheMoments) {
  ScopedTimeZone zone("UTC");
  ManualClock clock(UtcTimestamp(2000, 3, 5, 23, 59, 59));
  auto first = NowStamp(clock);
  clock.Set(UtcTimestamp(2000, 3, 6, 0, 0, 0));
  auto second = NowStamp(clock);
  ASSERT_TRUE(first && second);
  // Sunday 23:59:59 gives 200003050235959 and Monday midnight gives 200003061000000. The day
  // digits come before the weekday digit, so the numeric order follows the moments.
  EXPECT_LT(std::stoll(*first), std::stoll(*second));
}

TEST(MakeStampTest, AddsThreadAndRandomWithoutWaiting) {
  ScopedTimeZone zone("UTC");
  ManualClock clock(UtcTimestamp(2000, 3, 5, 7, 8, 9));
  ScopedStampSources sources(Fixed(1, 4321, 17));
  // These are NowStamp's 15 digits, followed by thread id 4321 and random 17.
  EXPECT_EQ(MakeStamp(clock), "200003050070809432117");
  EXPECT_EQ(MakeStamp(clock), "200003050070809432117");  // equal within a second: WriteNewFile draws again
  // MakeStamp skips the 1 ms wait that NowStamp takes.
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(0));
}

TEST(NowStampTest, PacingOffDoesNotWait) {
  ManualClock clock(1700000000);
  SetNowStampWait(std::chrono::milliseconds{0});
  EXPECT_TRUE(NowStamp(clock));
  // Pacing is put back before the check, so a failing expectation cannot leave it off for later
  // tests.
  SetNowStampWait(std::chrono::milliseconds{1});
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(0));
}

TEST(StampsTest, UnreadableLocalTimeGivesNothing) {
  ManualClock clock(1);
  clock.SetReadable(false);
  EXPECT_FALSE(MakeStamp(clock));
  EXPECT_FALSE(NowStamp(clock));
}

TEST(ScopedStampSourcesTest, NestedSourcesKeepTheUnsetMembersAndComeBack) {
  ManualClock clock(1700000000);
  const long realPid = CurrentStampSources().processId();
  {
    ScopedStampSources outer(Fixed(1234, 1, 41));
    {
      // Null members fall back to the enclosing sources, so only the random number changes here.
      ScopedStampSources inner(StampSources{nullptr, nullptr, [] { return 7; }});
      EXPECT_EQ(MakeUniqueName(clock), "ul7s80.16i7");  // the outer process id stays
    }
    EXPECT_EQ(MakeUniqueName(clock), "ul7s80.16i41");
  }
  // Once both scopes have ended, the real process id is back.
  EXPECT_EQ(CurrentStampSources().processId(), realPid);
}

TEST(ToBase32Test, Digits) {
  EXPECT_EQ(ToBase32(0), "");
  EXPECT_EQ(ToBase32(31), "v");
  EXPECT_EQ(ToBase32(32), "10");
  // 1234 = 1*1024 + 6*32 + 18, and digit 18 is i, after 0-9 and a-h. Zero gives an empty string,
  // not "0".
  EXPECT_EQ(ToBase32(1234), "16i");
}

// A retry file's time read once: later means larger, and a text that is
// no number is due at once.
TEST(StampTest, OrderedAsTheTimesTheyName) {
  const Stamp base = Stamp::Parse("200003052070809");
  struct Case {
    const char* text;
    std::strong_ordering order;  // of the text's stamp against base
  };
  const Case cases[] = {
      {"200003052070809", std::strong_ordering::equal},
      {"200003052070810", std::strong_ordering::greater},
      {"200003063000000", std::strong_ordering::greater},
      {"200003052070808", std::strong_ordering::less},
      {"199912315235959", std::strong_ordering::less},
      {"", std::strong_ordering::less},
      {"garbage", std::strong_ordering::less},
      {"200003052070809x", std::strong_ordering::equal},
  };
  // Text past the 15 digits is ignored. Text that is not a number parses to the default Stamp,
  // which sorts before base.
  for (const Case& c : cases) EXPECT_EQ(Stamp::Parse(c.text) <=> base, c.order) << c.text;
  EXPECT_EQ(Stamp::Parse("garbage"), Stamp());
  // Never sorts after even an 18-digit stamp made of nines.
  EXPECT_LT(Stamp::Parse("999999999999999999"), Stamp::Never());
  ManualClock clock(952240089);
  // Now and a parsed NowStamp taken from the same clock give the same Stamp.
  EXPECT_EQ(Stamp::Now(clock), Stamp::Parse(*NowStamp(clock)));
}

// The random part of names comes from a seeded generator: not rand()'s
// fixed sequence of an unseeded start, and another one in each thread (as
// in each start).
TEST(StampSourcesTest, TheRandomPartIsSeeded) {
  auto firstThree = [] {
    std::vector<int> numbers;
    // Each call uses a fresh thread, so each sequence starts from a newly seeded per-thread
    // generator.
    std::thread([&numbers] {
      for (int i = 0; i < 3; ++i) numbers.push_back(CurrentStampSources().random());
    }).join();
    return numbers;
  };
  const std::vector<int> one = firstThree(), other = firstThree();
  EXPECT_NE(one, (std::vector<int>{1804289383, 846930886, 1681692777}));
  // If two threads drew the same three numbers, that would point to a shared or fixed seed.
  EXPECT_NE(one, other);
  for (int number : one) EXPECT_GE(number, 0);
}

}  // namespace
}  // namespace zelko::mail
