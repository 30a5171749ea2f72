// The one deadline thread; see deadline_watch.h.
#include "platform/deadline_watch.h"

#include <system_error>

namespace zelko {
namespace {

// With nothing watched, the thread wakes hourly just to loop. A new Watch or a Stop wakes it
// sooner.
constexpr std::chrono::hours kIdleWait{1};

}  // namespace

std::optional<DeadlineWatch::Id> DeadlineWatch::Watch(std::chrono::milliseconds limit, std::function<void()> action) {
  std::lock_guard lock(m_mutex);
  if (m_stopping) return std::nullopt;
  if (!m_thread.joinable()) {
    // The thread starts under the lock on the first Watch. If it cannot start, nothing is
    // registered and a later Watch tries again.
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  // Ids start at 1, so an m_running of 0 means no action is running.
  const Id id = m_next++;
  const std::chrono::milliseconds deadline = m_clock.Elapsed() + limit;
  // Keying by (deadline, id) keeps equal deadlines apart and runs them in id order. Two 100 ms
  // limits set at elapsed 5000 both get 5100, and id 1 runs first.
  m_jobs.emplace(std::make_pair(deadline, id), std::move(action));
  // This lets Drop find a job's key from its id alone.
  m_deadlines.emplace(id, deadline);
  // Bumping m_changes ends the thread's wait so it recomputes the earliest deadline.
  ++m_changes;
  m_wake.notify_all();
  return id;
}

void DeadlineWatch::Drop(Id id) {
  std::unique_lock lock(m_mutex);
  if (auto found = m_deadlines.find(id); found != m_deadlines.end()) {
    m_jobs.erase(std::make_pair(found->second, id));
    m_deadlines.erase(found);
  }
  // For an unknown, already-run or just-dropped id this returns at once. It waits only while that
  // id's action is running.
  m_finished.wait(lock, [&] { return m_running != id; });
}

void DeadlineWatch::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    ++m_changes;
    m_wake.notify_all();
  }
  // No join is attempted when Stop runs on the watch's own thread.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  std::lock_guard lock(m_mutex);
  // Jobs still pending once the thread has ended are discarded unrun.
  m_jobs.clear();
  m_deadlines.clear();
}

std::size_t DeadlineWatch::Watched() const {
  std::lock_guard lock(m_mutex);
  return m_jobs.size();
}

void DeadlineWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    const std::chrono::milliseconds now = m_clock.Elapsed();
    if (!m_jobs.empty() && m_jobs.begin()->first.first <= now) {
      auto due = m_jobs.begin();
      const Id id = due->first.second;
      // The job is removed before unlocking, so a concurrent Drop cannot find it and waits on
      // m_running instead. Other callers can proceed while the action runs.
      std::function<void()> action = std::move(due->second);
      m_jobs.erase(due);
      m_deadlines.erase(id);
      m_running = id;
      lock.unlock();
      action();
      lock.lock();
      m_running = 0;
      m_finished.notify_all();
      // The loop re-reads the time, so several due jobs run back to back.
      continue;
    }
    const std::chrono::milliseconds deadline = m_jobs.empty() ? now + kIdleWait : m_jobs.begin()->first.first;
    // The wait ends on any Watch or Stop after this snapshot, or at the deadline. Either way the
    // loop re-examines the jobs.
    const std::uint64_t seen = m_changes;
    m_clock.WaitUntil(m_wake, lock, deadline, [&] { return m_changes != seen; });
  }
}

}  // namespace zelko
