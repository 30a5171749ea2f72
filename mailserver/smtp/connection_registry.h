// ConnectionRegistry: the live connections of one server.
//
// A connection is counted from the moment it is started (Enter, on the
// listener's thread, before its ConnectionThread exists) until the last of
// its threads (connection thread, watchdog) has let go of it; so a server
// stop that waits until the registry is empty (WaitUntilEmpty) also waits
// for a connection whose thread has not run yet. StopAll ends every live
// connection; once stopped, no connection enters any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zelko::mail {

class WatchdogTicket;

struct ConnectionCounts {
  int live = 0;  // entered and not yet let go of
  int endedByConnectionThread = 0;
  int endedFromOutside = 0;  // by the watchdog or a stop
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // One counted connection; the count drops when the place is destroyed.
  class Place {
   public:
    explicit Place(std::shared_ptr<ConnectionRegistry> registry) : m_registry(std::move(registry)) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ConnectionRegistry& registry() const { return *m_registry; }

   private:
    std::shared_ptr<ConnectionRegistry> m_registry;
  };

  // Counts a connection that is about to start; nothing after StopAll (the
  // connection is then not started). The registry must be held by a
  // std::shared_ptr.
  std::shared_ptr<Place> Enter();
  // Makes a started connection reachable for StopAll; a connection added
  // after the stop is ended at once.
  void Add(const std::shared_ptr<WatchdogTicket>& ticket);
  void StopAll();
  // True when no connection is counted any more within `limit`.
  bool WaitUntilEmpty(std::chrono::milliseconds limit);

  void CountEnd(bool fromOutside);
  ConnectionCounts counts() const;

 private:
  void Leave();

  mutable std::mutex m_mutex;
  std::condition_variable m_emptied;
  std::vector<std::weak_ptr<WatchdogTicket>> m_tickets;
  ConnectionCounts m_counts;
  bool m_stopped = false;
};

}  // namespace zelko::mail
