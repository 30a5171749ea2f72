// The checks of a message received from an untrusted client, in the order
// the reception needs them:
//   - CheckReceivedMessage: SPF for MAIL FROM (or HELO), every DKIM
//     signature, DMARC for the From domain, over one AuthDns; the verdicts
//     say what the Authentication-Results field and the mail log say, and
//     whether the domain's policy rejects the message;
//   - StampReceivedFile: the received file gets the field at its top, and
//     loses every Authentication-Results field that claims this host's name
//     (a stranger's forgery of our verdict), replaced whole or not at all.
// The blocklists (dnsbl.h) are asked at RCPT TO, before any data comes.
// The caller (smtp/inbound_gate.h) decides who is checked. No I/O but the
// AuthDns's and the received file's.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "mailserver/auth/auth_dns.h"
#include "mailserver/auth/authentication_results.h"
#include "mailserver/auth/ip_address.h"
#include "mailserver/auth/message_parts.h"

namespace zelko::mail {

struct InboundClient {
  IpAddress address;
  std::string helo;
  std::string mailFrom;  // the MAIL FROM address, "" for the null sender
};

struct InboundJudgement {
  AuthVerdicts verdicts;
  bool rejected = false;  // DMARC fails under a reject policy
};

// `roll` (0 to 99) as CheckDmarc takes it.
InboundJudgement CheckReceivedMessage(AuthDns& dns, const MessageParts& message, const InboundClient& client,
                                      std::time_t now, int roll);

// "550 DMARC policy of DOMAIN rejects this message\r\n".
std::string DmarcRefusal(std::string_view domain);

// The received file at `path` with `field` (a whole field, or "" for none)
// before its first line and without the header's Authentication-Results
// fields that claim `hostName`; false when it could not be read or
// replaced (the file is then as it was).
bool StampReceivedFile(const std::string& path, std::string_view field, std::string_view hostName);

// The header of a message in transfer form, rewritten as StampReceivedFile
// does.
std::string StampedMessage(std::string_view transferForm, std::string_view field, std::string_view hostName);

}  // namespace zelko::mail
