// MailContext: the values the mail server fixes at start-up, before any of
// its threads runs: the spool folders, the host name, the local address
// list, the local domain list of "localhost.inf", who may relay, the
// limits (the maximum message size among them) (mail_limits.h), the TLS
// set-up (tls_setup.h, thread-safe of its own) and the clock
// that dates, names and paces everything the server does. It is built once
// (BuildMailContext) and then only read, through a
// std::shared_ptr<const MailContext> that every connection and the sender
// thread hold; so any thread may read it at any time without a lock.
//
// MailCounters is the mutable part shared by the threads: the DNS query
// counter (atomic) and the bell that routing rings for the sender. The
// context points to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/context/mail_constants.h"
#include "mailserver/context/mail_limits.h"
#include "mailserver/context/relay_policy.h"
#include "mailserver/dns/exchangers.h"
#include "mailserver/tls/tls_setup.h"
#include "platform/clock.h"
#include "platform/deadline_watch.h"

namespace zelko::mail {

class AuthDns;  // mailserver/auth/auth_dns.h

struct SpoolFolders {
  std::string start;
  std::string receive;      // start folder + "/tmp"
  std::string send;         // start folder + "/s_spool"
  std::string thirdSpool;   // start folder + "/r_spool"
  std::string retryBackup;  // send folder + "/try_backup" (not created here)
  std::string mailLog;      // start folder + "/zelkomail.log" (mail_log.h)
};

// The spool folders under a start folder, each path whole.
SpoolFolders SpoolFoldersOf(const std::string& startFolder);

struct HostIdentity {
  std::string hostName;
  std::array<std::string, kMaxLocalAddresses> addresses;  // "%d.%d.%d.%d"; empty entries after the last
};

struct MailCounters {
  std::atomic<std::uint16_t> dnsQueryCounter{1};
  // Tells the sender thread that routing queued mail (set by the server
  // before its threads start; unpaced servers only): it need not wait for
  // its next pass.
  std::function<void()> mailQueued;
};

// The exchangers of a mail domain (FindExchangers).
using ExchangerQuery = std::function<Exchangers(std::string_view domain)>;

struct MailContext {
  SpoolFolders folders;
  HostIdentity host;
  std::vector<std::string> localDomains;  // "localhost.inf"
  RelayPolicy relay;                      // loopback, own addresses, "relay_networks.inf"
  MailLimits limits;
  std::shared_ptr<MailCounters> counters = std::make_shared<MailCounters>();
  Clock* clock = &RealClock();
  // Where routing and delivery ask for exchangers; empty: FindExchangers over the
  // start folder's "mail_dns.inf" (tests put a table in its place).
  ExchangerQuery lookupMx;
  // Where the checks of received mail (SPF, DKIM keys, DMARC, blocklists)
  // ask; empty: the server of "mail_dns.inf" within the checks' time
  // budget (tests put a table in its place).
  std::function<std::unique_ptr<AuthDns>()> authDns;
  // The one thread that ends connections and delivery attempts that run too
  // long (the server gives it its clock).
  std::shared_ptr<DeadlineWatch> deadlines = std::make_shared<DeadlineWatch>();
  // STARTTLS, both ways, from the start folder's certificate and key (a
  // context without a folder has none).
  std::shared_ptr<TlsSetup> tls;
};

// Reads "localhost.inf" and "relay_networks.inf" of the start folder.
std::shared_ptr<const MailContext> BuildMailContext(const std::string& startFolder, HostIdentity host,
                                                    std::shared_ptr<MailCounters> counters = nullptr,
                                                    MailLimits limits = {}, Clock& clock = RealClock());

}  // namespace zelko::mail
