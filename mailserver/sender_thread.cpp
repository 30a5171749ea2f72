// Outbound spool delivery; the scanner and delivery threads come here.
#include "mailserver/sender_thread.h"

namespace zelko::mail {

void SenderThread() {}

}  // namespace zelko::mail
