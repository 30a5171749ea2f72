// Counting, stopping and waiting for the live connections.
#include "mailserver/smtp/connection_registry.h"

#include <algorithm>

#include "mailserver/smtp/connection_thread.h"

namespace zelko::mail {

ConnectionRegistry::Place::~Place() { m_registry->Leave(); }

std::shared_ptr<ConnectionRegistry::Place> ConnectionRegistry::Enter() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return nullptr;
    ++m_counts.live;
  }
  try {
    return std::make_shared<Place>(shared_from_this());
  } catch (...) {
    Leave();
    throw;
  }
}

void ConnectionRegistry::Leave() {
  std::lock_guard lock(m_mutex);
  if (--m_counts.live == 0) m_emptied.notify_all();
}

void ConnectionRegistry::Add(const std::shared_ptr<WatchdogTicket>& ticket) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_stopped) {
      std::erase_if(m_tickets, [](const std::weak_ptr<WatchdogTicket>& t) { return t.expired(); });
      m_tickets.push_back(ticket);
      return;
    }
  }
  ticket->EndFromOutside();  // started while the server stops
}

void ConnectionRegistry::StopAll() {
  std::vector<std::shared_ptr<WatchdogTicket>> live;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    for (auto& weak : m_tickets)
      if (auto ticket = weak.lock()) live.push_back(std::move(ticket));
    m_tickets.clear();
  }
  for (auto& ticket : live) ticket->EndFromOutside();
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_emptied.wait_for(lock, limit, [this] { return m_counts.live == 0; });
}

void ConnectionRegistry::CountEnd(bool fromOutside) {
  std::lock_guard lock(m_mutex);
  ++(fromOutside ? m_counts.endedFromOutside : m_counts.endedByConnectionThread);
}

ConnectionCounts ConnectionRegistry::counts() const {
  std::lock_guard lock(m_mutex);
  return m_counts;
}

}  // namespace zelko::mail
