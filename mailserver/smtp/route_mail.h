// RouteMail: the hand-over of a received message from the connection thread
// to routing. Takes ownership of the connection copy; runs on the
// connection's thread, which reads the next command only when it returns.
#pragma once

#include <memory>

#include "mailserver/smtp/smtp_connection.h"
#include "mailserver/spool/line_buffer.h"

namespace zelko::mail {

void RouteMail(LineBuffer& lineBuffer, std::unique_ptr<SmtpConnection> copy);

}  // namespace zelko::mail
