// The deliberate waits of the mail server: after each accept, before each
// command, before and between the recipients of a routed message, in the
// scanner's pass over the outbound spool and before an attempt connects.
// They keep the server gentle on a small machine and cap it near 33
// messages a second received and 16 delivered. The defaults stand unless
// ZELKOMAIL_PACING=off (read at start with the limits, mail_limits.h) sets
// every one to zero, for operators who need throughput; texts, files, the
// order of steps and the limits stay as they are.
//
// The same setting chooses two delivery options that only pay off without
// the waits: a delivered message's connection kept for the exchanger's next
// messages, and the sender woken by freshly queued mail instead of finding
// it at its next pass. PacingChoice, the one reading of the setting, gives
// both the waits and these options; nothing else looks at the waits to
// decide them.
#pragma once

#include <chrono>

namespace zelko::mail {

struct Pacing {
  std::chrono::milliseconds accept{30};          // after each accept
  std::chrono::milliseconds command{30};         // before each command is read
  std::chrono::milliseconds recipient{10};       // routing: before the first recipient, between recipients
  std::chrono::milliseconds afterRead{10};       // scanner: after reading a retry file
  std::chrono::milliseconds skipEntry{50};       // scanner: after an entry it cannot use
  std::chrono::milliseconds afterStart{50};      // scanner: after starting an attempt
  std::chrono::milliseconds deliveryStart{100};  // an attempt, before it looks up and connects
  std::chrono::milliseconds nowStamp{1};         // before the clock is read for a NowStamp

  static Pacing Off() {
    using std::chrono::milliseconds;
    return {milliseconds{0}, milliseconds{0}, milliseconds{0}, milliseconds{0},
            milliseconds{0}, milliseconds{0}, milliseconds{0}, milliseconds{0}};
  }
};

// What delivery does besides waiting; see above.
struct DeliveryOptions {
  bool keepConnections = false;  // a delivered message's connection carries the exchanger's next ones
  bool wakeOnQueued = false;     // freshly queued mail wakes the sender at once
};

// ZELKOMAIL_PACING, read: the waits and the delivery options it stands for.
struct PacingChoice {
  Pacing waits;
  DeliveryOptions delivery;

  static PacingChoice On() { return {}; }
  static PacingChoice Off() { return {Pacing::Off(), DeliveryOptions{true, true}}; }
};

}  // namespace zelko::mail
