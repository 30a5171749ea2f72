// ConnectionRegistry: the live connections of one server.
//
// A connection is counted from the moment it is started (Enter, on the
// listener's thread, before its ConnectionThread exists) until the last of
// its threads (connection thread, watchdog) has let go of it; so a server
// stop that waits until the registry is empty (WaitUntilEmpty) also waits
// for a connection whose thread has not run yet. StopAll ends every live
// connection; once stopped, no connection enters any more.
//
// The registry owns the connection threads (StartThread): each is joined,
// the ended ones as the next starts, the rest by JoinAll once StopAll has
// shut their sockets down; none is left running on its own.
//
// The registry also holds the connection limits: at most `total` counted
// connections, and at most `perClient` from one client address (of either
// family); a connection
// beyond either is not counted and not started.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mailserver/auth/ip_address.h"

namespace zelko::mail {

class WatchdogTicket;

struct ConnectionCounts {
  int live = 0;  // entered and not yet let go of
  int endedByConnectionThread = 0;
  int endedFromOutside = 0;  // by the watchdog or a stop
};

struct ConnectionLimits {
  std::size_t total = SIZE_MAX;
  std::size_t perClient = SIZE_MAX;
};

// Why Enter gave no place.
enum class Admission { Admitted, TooMany, Stopped };

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // One counted connection; the count drops when the place is destroyed.
  class Place {
   public:
    Place(std::shared_ptr<ConnectionRegistry> registry, const IpAddress& client)
        : m_registry(std::move(registry)), m_client(client) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ConnectionRegistry& registry() const { return *m_registry; }

   private:
    std::shared_ptr<ConnectionRegistry> m_registry;
    IpAddress m_client;
  };

  explicit ConnectionRegistry(ConnectionLimits limits = {}) : m_limits(limits) {}
  ~ConnectionRegistry();
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Runs `body` on a thread of its own with a small stack
  // (kConnectionThreadStack), owned here; threads that have ended are
  // joined first. False when no thread could be started.
  bool StartThread(std::function<void()> body);
  // Joins every thread started here (after StopAll, their sockets are shut
  // down, so each ends); the calling thread, if it is one, is left out.
  void JoinAll();

  // Counts a connection from `client` that is about to start. Nothing after StopAll or beyond a limit (the
  // connection is then not started); `why` tells which. The registry must be
  // held by a std::shared_ptr.
  std::shared_ptr<Place> Enter(const IpAddress& client = {}, Admission* why = nullptr);
  // Makes a started connection reachable for StopAll; a connection added
  // after the stop is ended at once.
  void Add(const std::shared_ptr<WatchdogTicket>& ticket);
  void StopAll();
  // True when no connection is counted any more within `limit`.
  bool WaitUntilEmpty(std::chrono::milliseconds limit);

  void CountEnd(bool fromOutside);
  ConnectionCounts counts() const;

 private:
  void Leave(const IpAddress& client);
  // Joins the threads that have ended.
  void ReapEnded();

  const ConnectionLimits m_limits;
  mutable std::mutex m_mutex;
  std::map<IpAddress, std::size_t> m_perClient;
  std::condition_variable m_emptied;
  std::vector<std::weak_ptr<WatchdogTicket>> m_tickets;
  ConnectionCounts m_counts;
  bool m_stopped = false;
  std::mutex m_threadsMutex;
  std::map<std::uint64_t, pthread_t> m_threads;  // started, not yet joined
  std::vector<std::uint64_t> m_ended;            // of them, those whose body has returned
  std::uint64_t m_nextThread = 0;
};

// Connection threads run on small stacks: a few hundred of them stay cheap
// (the default would reserve 8 MiB each).
inline constexpr std::size_t kConnectionThreadStack = 256 * 1024;

}  // namespace zelko::mail
