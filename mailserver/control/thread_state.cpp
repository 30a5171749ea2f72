// The calling thread's library state let go; see thread_state.h.
#include "mailserver/control/thread_state.h"

#include <openssl/crypto.h>

namespace zelko::mail {

void ReleaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace zelko::mail
