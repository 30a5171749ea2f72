// Every wait of the manager, named. All of them go through the manager's
// Clock (platform/clock.h): a window supplies a clock whose Sleep keeps handling
// its events, tests one that does not wait at all.
#pragma once

#include <chrono>

namespace zelko::waits {

using std::chrono::milliseconds;

inline constexpr milliseconds kRefreshPerInstance{1000};  // before each instance's probe
inline constexpr milliseconds kStartProbe{10};            // after each start probe
inline constexpr int kStartProbeLimit = 200;              // the counter runs 10, 20, ... 200
inline constexpr milliseconds kAfterStopRequest{10};      // then kStopSettle
inline constexpr milliseconds kStopSettle{1000};
inline constexpr milliseconds kStopPoll{1000};
inline constexpr int kStopPollsPerQuestion = 10;
inline constexpr milliseconds kBeforeSecondTerminate{1000};
inline constexpr milliseconds kBeforeStopRefresh{100};
inline constexpr milliseconds kBeforeExtraction{1000};  // the install dialog shows first
inline constexpr milliseconds kStatusTimer{5000};       // the window's refresh timer
// A mail or chat server just started is watched until its port answers, for
// at most kServerStartWatch: ending within that time is a failed start.
inline constexpr milliseconds kServerStartPoll{100};
inline constexpr milliseconds kServerStartWatch{3000};
// qzctl's stop of a server returns once its port is quiet, after at most
// this: the shell's next command finds the port free.
inline constexpr milliseconds kServerStopWatch{10000};

}  // namespace zelko::waits
