// The gate of received mail: who is checked, and what the checks of
// mailserver/auth/ mean for one SMTP transaction.
//   - BlocklistRefusal, at RCPT TO: the zones of ZELKOMAIL_DNSBL are asked
//     once per connection; a listed client hears "554 Client host [ADDRESS]
//     blocked using ZONE" for every recipient. Error codes of a zone are
//     logged ("dnsbl-error"), never taken for a listing; a zone without
//     answer lets the client in.
//   - JudgeReceivedMessage, after the end of the data, before the reply:
//     SPF, DKIM and DMARC (unless ZELKOMAIL_INBOUND_CHECKS=off), then the
//     received file gets its Authentication-Results field on top and loses
//     the fields that claim this host's name. A DMARC reject policy refuses
//     the message: "550 DMARC policy of DOMAIN rejects this message", and
//     the received file goes.
// Trusted clients (relay_policy.h) pass the gate unchecked: no blocklist, no
// checks, no field. Runs on the connection's thread; every DNS question
// goes to the context's AuthDns (a fresh budget for each step).
#pragma once

#include <string>

#include "mailserver/smtp/smtp_connection.h"

namespace zelko::mail {

// Whether the client's mail goes through the checks: it is not trusted.
bool IsCheckedClient(const SmtpConnection& connection);

// The reply that refuses the client's recipients, or nullptr. The text
// lives in the connection.
const char* BlocklistRefusal(const SmtpConnection& connection);

// "" when the message goes on to routing; else the reply that refuses it
// (its received file already removed). Sets connection.authVerdicts.
std::string JudgeReceivedMessage(SmtpConnection& connection);

}  // namespace zelko::mail
