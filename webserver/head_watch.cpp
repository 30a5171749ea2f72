// Request-head deadlines of the open connections; see head_watch.h.
#include "webserver/head_watch.h"

namespace zelko::web {

// List iterators stay valid while other entries are added or erased, so the handle stays usable
// until Close.
HeadWatch::Handle HeadWatch::Open(int fd, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_entries.push_front(Entry{fd, true, false, now + kHeadTimeout});
  return m_entries.begin();
}

void HeadWatch::HeadArrived(Handle entry) {
  std::lock_guard lock(m_mutex);
  entry->waitingForHead = false;
}

// Restarts the head deadline for the next request on a connection that is kept alive.
void HeadWatch::ResponseDone(Handle entry, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  entry->waitingForHead = true;
  entry->deadline = now + kHeadTimeout;
}

void HeadWatch::Close(Handle entry) {
  std::lock_guard lock(m_mutex);
  m_entries.erase(entry);
}

std::size_t HeadWatch::ForOverdue(Clock::time_point now, const std::function<void(int)>& shutDown) {
  std::lock_guard lock(m_mutex);
  std::size_t count = 0;
  for (Entry& entry : m_entries) {
    // Skips connections between head and response end, those already shut down, and those not yet
    // due; the mark ensures one call for each connection.
    if (!entry.waitingForHead || entry.shutDown || now < entry.deadline) continue;
    entry.shutDown = true;
    shutDown(entry.fd);
    ++count;
  }
  return count;
}

std::size_t HeadWatch::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

}  // namespace zelko::web
