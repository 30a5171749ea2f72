// Counting, stopping and waiting for the live connections.
#include "mailserver/smtp/connection_registry.h"

#include <algorithm>
#include <memory>
#include <new>

#include "mailserver/smtp/connection_thread.h"

namespace zelko::mail {

// Destroying a place gives its count back through Leave. The place holds the registry by
// shared_ptr, so the registry outlives every place it handed out.
ConnectionRegistry::Place::~Place() { m_registry->Leave(m_client); }

namespace {

// Heap record passed to the new pthread as its void* argument. The thread's entry function takes
// ownership and deletes it once `ended` has run, and `registry` is released only then.
struct ThreadStart {
  std::shared_ptr<ConnectionRegistry> registry;  // alive until the thread has said it ended
  std::uint64_t number;
  std::function<void()> body;
  std::function<void(std::uint64_t)> ended;
};

}  // namespace

ConnectionRegistry::~ConnectionRegistry() { JoinAll(); }

// ReapEnded runs before the lock is taken because it locks m_threadsMutex itself. It joins
// finished threads so their stacks are freed before another is made.
bool ConnectionRegistry::StartThread(std::function<void()> body) {
  ReapEnded();
  std::lock_guard lock(m_threadsMutex);
  const std::uint64_t number = m_nextThread++;
  // The `ended` callback records the thread's number under m_threadsMutex, so a later StartThread
  // or JoinAll can join that thread.
  auto* start =
      new (std::nothrow) ThreadStart{shared_from_this(), number, std::move(body), [this](std::uint64_t ended) {
                                       std::lock_guard endedLock(m_threadsMutex);
                                       m_ended.push_back(ended);
                                     }};
  // nothrow new reports lack of memory as false instead of throwing; the body is then dropped
  // here.
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  ::pthread_attr_setstacksize(&attributes, kConnectionThreadStack);
  // m_threadsMutex stays held through pthread_create and the emplace below, so the new thread's
  // number is in m_threads before its `ended` callback, which waits for the same mutex, can add it
  // to m_ended.
  pthread_t thread;
  int error = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::unique_ptr<ThreadStart> run(static_cast<ThreadStart*>(argument));
        run->body();
        // Releasing the body first frees what it captured (such as a connection's place) before
        // the thread's number is reported as ended.
        run->body = nullptr;  // what it held goes before the thread counts as ended
        run->ended(run->number);
        return nullptr;
      },
      start);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    // The thread was never created, so the record was never taken over and is deleted here.
    delete start;
    return false;
  }
  m_threads.emplace(number, thread);
  return true;
}

void ConnectionRegistry::ReapEnded() {
  // A number in m_ended that JoinAll already removed from m_threads is skipped. The joins happen
  // outside the lock, so StartThread is not held up by them.
  std::vector<pthread_t> ended;
  {
    std::lock_guard lock(m_threadsMutex);
    for (std::uint64_t number : m_ended) {
      if (auto thread = m_threads.find(number); thread != m_threads.end()) {
        ended.push_back(thread->second);
        m_threads.erase(thread);
      }
    }
    m_ended.clear();
  }
  for (pthread_t thread : ended) ::pthread_join(thread, nullptr);
}

void ConnectionRegistry::JoinAll() {
  // This repeats because a thread being joined may start more threads; it returns only after a
  // pass finds nothing to join besides the calling thread. m_ended is cleared because every listed
  // thread is joined here.
  for (;;) {
    std::vector<pthread_t> threads;
    {
      std::lock_guard lock(m_threadsMutex);
      for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (::pthread_equal(it->second, ::pthread_self())) {
          ++it;  // a thread cannot join itself
          continue;
        }
        threads.push_back(it->second);
        it = m_threads.erase(it);
      }
      m_ended.clear();
    }
    if (threads.empty()) return;
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
  }
}

std::shared_ptr<ConnectionRegistry::Place> ConnectionRegistry::Enter(const IpAddress& client, Admission* why) {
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

void ConnectionRegistry::Leave(const IpAddress& client) {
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
  // This runs outside m_mutex because EndFromOutside calls CountEnd, which takes the same mutex.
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
  // Tickets are ended after the lock is released, for the same reason as in Add.
  for (auto& ticket : live) ticket->EndFromOutside();
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  // The predicate covers spurious wakeups; the result is false when `limit` passes with
  // connections still counted.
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
