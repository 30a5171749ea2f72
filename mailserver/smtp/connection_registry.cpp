// Counting, stopping and waiting for the live connections.
#include "mailserver/smtp/connection_registry.h"

#include <algorithm>

#include "mailserver/smtp/connection_thread.h"

namespace zelko::mail {

ConnectionRegistry::Place::~Place() { m_registry->Leave(m_client); }

std::shared_ptr<ConnectionRegistry::Place> ConnectionRegistry::Enter(std::uint32_t client, Admission* why) {
  Admission admission = Admission::Admitted;
  {
    std::lock_guard lock(m_mutex);
    auto fromClient = m_perClient.find(client);
    std::size_t clientCount = fromClient == m_perClient.end() ? 0 : fromClient->second;
    if (m_stopped) {
      admission = Admission::Stopped;
    } else if (static_cast<std::size_t>(m_counts.live) >= m_limits.total || clientCount >= m_limits.perClient) {
      admission = Admission::TooMany;
    } else {
      ++m_perClient[client];
      ++m_counts.live;
    }
  }
  if (why != nullptr) *why = admission;
  if (admission != Admission::Admitted) return nullptr;
  try {
    return std::make_shared<Place>(shared_from_this(), client);
  } catch (...) {
    Leave(client);
    throw;
  }
}

void ConnectionRegistry::Leave(std::uint32_t client) {
  std::lock_guard lock(m_mutex);
  if (auto fromClient = m_perClient.find(client); fromClient != m_perClient.end() && --fromClient->second == 0)
    m_perClient.erase(fromClient);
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
