// Routing of received messages. For now the received file stays in the
// receive folder as it was written; the copy is released.
#include "mailserver/smtp/route_mail.h"

namespace zelko::mail {

void RouteMail(LineBuffer& /*lineBuffer*/, std::unique_ptr<SmtpConnection> copy) { copy.reset(); }

}  // namespace zelko::mail
