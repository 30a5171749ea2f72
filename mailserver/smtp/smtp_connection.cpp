// The routing value of a connection's transaction.
#include "mailserver/smtp/smtp_connection.h"

namespace zelko::mail {

ReceivedMail ReceivedMailOf(const SmtpConnection& connection) {
  return ReceivedMail{connection.sender, connection.recipients, connection.receivedFile};
}

}  // namespace zelko::mail
