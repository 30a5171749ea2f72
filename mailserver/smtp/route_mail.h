// RouteMail: the hand-over of a received message from the connection thread
// to routing. It runs before the client hears "250 Message received", so
// every copy of an acknowledged message is on disk when the reply goes out;
// it consumes the received file. Runs on the connection's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mailserver/routing/recipient_routing.h"
#include "mailserver/smtp/smtp_connection.h"

namespace zelko::mail {

// FindExchangers over the server's "mail_dns.inf" and its query counter (or
// the context's own lookup, when it has one): routing and delivery ask the
// same way.
ExchangerQuery ExchangerQueryOf(const MailContext& context);

// What routing reads of the server's start-up values.
RoutingContext RoutingContextOf(const MailContext& context);

// RouteMessage of the received mail; false when it could not be kept.
bool RouteMail(const MailContext& context, const ReceivedMail& mail);

}  // namespace zelko::mail
