// SenderThread: the thread that delivers the outbound spool. Started once,
// after the listener, for the life of the process.
#pragma once

namespace zelko::mail {

// Not yet delivering: returns at once.
void SenderThread();

}  // namespace zelko::mail
