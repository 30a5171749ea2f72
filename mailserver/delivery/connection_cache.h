// ConnectionCache: connections to exchangers kept open between messages.
//
// When an attempt has delivered its message and the connection is still
// good, it is parked here instead of said goodbye to; the next attempt for
// the same exchanger (its address) takes it, says RSET and goes on with MAIL
// FROM, over the same TLS session if it had one. A connection carries at
// most `messagesPerConnection` messages, waits at most `idle` between them
// and lives at most `lifetime`; then it gets its QUIT and is closed. At most
// `perExchanger` connections to one exchanger are open at once (Postfix's
// default_destination_concurrency_limit; the attempts to all exchangers
// together stay within ZELKOMAIL_MAX_DELIVERIES, the scanner's limit): an
// attempt beyond them waits up to `wait` (on the clock, so tests move it
// instead of waiting) for one to come back, then opens its own.
//
// Every Acquire is answered by exactly one Release. Any thread may call any
// member at any time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mailserver/delivery/client_socket.h"
#include "platform/clock.h"

namespace zelko::mail {

struct ReuseLimits {
  std::size_t perExchanger = 20;
  int messagesPerConnection = 100;
  std::chrono::milliseconds idle{2000};
  std::chrono::milliseconds lifetime{std::chrono::minutes(5)};
  std::chrono::milliseconds wait{std::chrono::seconds(10)};
};

class ConnectionCache {
 public:
  explicit ConnectionCache(Clock& clock, ReuseLimits limits = {});
  // Says goodbye to every parked connection.
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // A parked connection to `address` and the messages it has carried, or
  // none: the caller opens a connection of its own (counted from now on).
  struct Lease {
    std::unique_ptr<ClientSocket> socket;
    int uses = 0;
  };
  Lease Acquire(in_addr_t address);
  // Ends a lease: `socket` (after `uses` messages in all) is parked for the
  // next message, or closed with QUIT when it has carried its most; a null
  // socket (failed, closed by the caller) only frees its place.
  void Release(in_addr_t address, std::unique_ptr<ClientSocket> socket, int uses);
  // Says goodbye to the parked connections past their idle time or
  // lifetime (the scanner calls it at each pass).
  void Sweep();
  std::size_t ParkedCount() const;
  // Connections to `address` leased or parked now.
  std::size_t OpenCount(in_addr_t address) const;

 private:
  struct Parked {
    std::unique_ptr<ClientSocket> socket;
    int uses = 0;
    std::chrono::milliseconds opened{0};
    std::chrono::milliseconds parked{0};
  };
  struct Exchanger {
    std::size_t open = 0;  // leased and parked
    std::vector<Parked> parked;
  };
  // Takes out of `parked` what is past its time, for a goodbye outside the lock.
  void TakeExpired(Exchanger& exchanger, std::vector<Parked>& expired);
  static void SayGoodbye(std::vector<Parked>& connections);

  Clock& m_clock;
  const ReuseLimits m_limits;
  mutable std::mutex m_mutex;
  std::condition_variable m_returned;
  std::map<in_addr_t, Exchanger> m_exchangers;
  // When each leased connection was opened, by its socket.
  std::map<const ClientSocket*, std::chrono::milliseconds> m_openedAt;
};

}  // namespace zelko::mail
