// Connections kept between messages; see connection_cache.h.
#include "mailserver/delivery/connection_cache.h"

#include <algorithm>

namespace zelko::mail {

ConnectionCache::ConnectionCache(Clock& clock, ReuseLimits limits) : m_clock(clock), m_limits(limits) {}

// Parked sockets are moved out of the map and each one is sent QUIT and closed. Leased ones are
// not touched.
ConnectionCache::~ConnectionCache() {
  std::vector<Parked> all;
  for (auto& [address, exchanger] : m_exchangers)
    for (Parked& parked : exchanger.parked) all.push_back(std::move(parked));
  SayGoodbye(all);
}

// QUIT is sent without reading its reply, and a failed send still closes the socket. Callers run
// this outside m_mutex, because a send may block.
void ConnectionCache::SayGoodbye(std::vector<Parked>& connections) {
  for (Parked& parked : connections) {
    parked.socket->Send("QUIT\r\n");
    parked.socket->Close();
  }
  connections.clear();
}

// An entry is stale once it has been parked for idle or more, or open for lifetime or more. For
// example, with idle 2000, one parked at 10000 is taken at 12000. The moved-from entries left with
// null sockets are then erased, and open drops by the number taken, never below zero.
void ConnectionCache::TakeExpired(Exchanger& exchanger, std::vector<Parked>& expired) {
  const std::chrono::milliseconds now = m_clock.Elapsed();
  auto stale = [&](const Parked& parked) {
    return now - parked.parked >= m_limits.idle || now - parked.opened >= m_limits.lifetime;
  };
  std::size_t taken = 0;
  for (Parked& parked : exchanger.parked) {
    if (!stale(parked)) continue;
    expired.push_back(std::move(parked));
    ++taken;
  }
  std::erase_if(exchanger.parked, [](const Parked& parked) { return !parked.socket; });
  exchanger.open -= std::min(exchanger.open, taken);
}

// The loop first drops expired connections. It then lends the most recently parked one,
// remembering its opening time in m_openedAt so that its lifetime carries over on Release. With no
// parked connection, it counts a new one while under perExchanger. Otherwise it waits on
// m_returned until a connection is parked or a place frees. If the wait ends without room, the
// caller is still counted, so open may exceed perExchanger.
ConnectionCache::Lease ConnectionCache::Acquire(in_addr_t address) {
  std::vector<Parked> expired;
  Lease lease;
  {
    std::unique_lock lock(m_mutex);
    Exchanger& exchanger = m_exchangers[address];
    const std::chrono::milliseconds deadline = m_clock.Elapsed() + m_limits.wait;
    auto room = [&] { return !exchanger.parked.empty() || exchanger.open < m_limits.perExchanger; };
    for (;;) {
      TakeExpired(exchanger, expired);
      if (!exchanger.parked.empty()) {
        Parked parked = std::move(exchanger.parked.back());
        exchanger.parked.pop_back();
        m_openedAt[parked.socket.get()] = parked.opened;
        lease = {std::move(parked.socket), parked.uses};
        break;
      }
      if (exchanger.open < m_limits.perExchanger || !m_clock.WaitUntil(m_returned, lock, deadline, room)) {
        ++exchanger.open;  // the caller's own, counted as one more
        break;
      }
    }
  }
  SayGoodbye(expired);
  return lease;
}

// A socket found in m_openedAt keeps its first opening time; any other socket starts its lifetime
// now. With messagesPerConnection 100, uses 99 parks the socket, while uses 100 sends it QUIT and
// frees its place.
void ConnectionCache::Release(in_addr_t address, std::unique_ptr<ClientSocket> socket, int uses) {
  std::vector<Parked> goodbye;
  {
    std::lock_guard lock(m_mutex);
    Exchanger& exchanger = m_exchangers[address];
    std::chrono::milliseconds opened = m_clock.Elapsed();
    if (socket) {
      if (auto known = m_openedAt.find(socket.get()); known != m_openedAt.end()) {
        opened = known->second;
        m_openedAt.erase(known);
      }
    }
    if (socket && uses < m_limits.messagesPerConnection) {
      exchanger.parked.push_back({std::move(socket), uses, opened, m_clock.Elapsed()});
    } else {
      if (socket) goodbye.push_back({std::move(socket), uses, opened, opened});
      exchanger.open -= std::min<std::size_t>(exchanger.open, 1);
    }
  }
  // Wakes the Acquire calls waiting for a place after the lock is released; the goodbye then runs
  // outside the lock.
  m_returned.notify_all();
  SayGoodbye(goodbye);
}

void ConnectionCache::Sweep() {
  std::vector<Parked> expired;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [address, exchanger] : m_exchangers) TakeExpired(exchanger, expired);
  }
  // Places freed by expiry may let a waiting Acquire open a connection of its own.
  if (!expired.empty()) m_returned.notify_all();
  SayGoodbye(expired);
}

std::size_t ConnectionCache::OpenCount(in_addr_t address) const {
  std::lock_guard lock(m_mutex);
  auto known = m_exchangers.find(address);
  return known == m_exchangers.end() ? 0 : known->second.open;
}

std::size_t ConnectionCache::ParkedCount() const {
  std::lock_guard lock(m_mutex);
  std::size_t count = 0;
  for (const auto& [address, exchanger] : m_exchangers) count += exchanger.parked.size();
  return count;
}

}  // namespace zelko::mail
