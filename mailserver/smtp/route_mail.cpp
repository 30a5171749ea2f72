// Hand-over of received messages to routing; see route_mail.h.
#include "mailserver/smtp/route_mail.h"

#include "mailserver/dns/mx_resolver.h"

namespace zelko::mail {

// Uses the context's own lookup when it has one; otherwise the returned query captures the start
// folder and counters by value, not the context itself, and adds to the DNS query counter on each
// lookup.
ExchangerQuery ExchangerQueryOf(const MailContext& context) {
  if (context.lookupMx) return context.lookupMx;
  return [start = context.folders.start, counters = context.counters](std::string_view domain) {
    return FindExchangers(MxLookupSettings{start, counters->dnsQueryCounter}, domain);
  };
}

RoutingContext RoutingContextOf(const MailContext& context) {
  RoutingContext routing;
  routing.hostName = context.host.hostName;
  for (const std::string& address : context.host.addresses) {
    if (address.empty()) break;
    routing.localAddresses.push_back(address);
  }
  routing.localDomains = context.localDomains;
  routing.mailLog = context.folders.mailLog;
  routing.sendFolder = context.folders.send;
  routing.lookupMx = ExchangerQueryOf(context);
  routing.recipientWait = context.limits.pacing.recipient;
  routing.clock = context.clock;
  // Without counters, mailQueued keeps its RoutingContext default.
  if (context.counters) routing.mailQueued = context.counters->mailQueued;
  return routing;
}

// Builds a fresh RoutingContext on each call from the context's current values.
bool RouteMail(const MailContext& context, const ReceivedMail& mail) {
  return RouteMessage(RoutingContextOf(context), mail.file, mail.sender, mail.recipients);
}

}  // namespace zelko::mail
