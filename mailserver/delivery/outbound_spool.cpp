// Scanner, delivery threads and watchdogs of the outbound spool; see
// outbound_spool.h.
#include "mailserver/delivery/outbound_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "mailserver/queue/retry_schedule.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "platform/fd_io.h"
#include "platform/stop_flag.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;

void ShowProblem(const char* caption, const char* text) { std::fprintf(stderr, "%s: %s\n", caption, text); }

FileVersion VersionOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
          info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

// The folder's last change (its ctime, ns: any file made, renamed or
// removed in it); nothing when it cannot be read.
std::optional<std::int64_t> ChangeTime(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
}

std::int64_t RealTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// ns: the coarsest grain of a folder's change time among the file systems a
// spool may lie on (one second on many, two on FAT), well above the kernel's
// tick.
constexpr std::int64_t kFolderTimeGrain = 2'000'000'000;

// Names ending in ".try", in listing order, with their type and version
// from lstat.
std::vector<SpoolEntry> ListRetryFiles(const fs::path& folder) {
  std::vector<SpoolEntry> entries;
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return entries;
  const std::string_view suffix = kTryFileSuffix;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entries.push_back({std::string(name), S_ISDIR(info.st_mode), VersionOf(info)});
  }
  return entries;
}

// The spool's settings with the queue that settles its attempts.
SenderSettings WithQueue(SenderSettings settings) {
  DeliverySettings& delivery = settings.delivery;
  if (!delivery.queue)
    delivery.queue = std::make_shared<MessageQueue>(QueueSettings{settings.sendFolder.string(), delivery.hostName,
                                                                  delivery.mailLog, delivery.retry, delivery.clock});
  return settings;
}

// An attempt that ended without an outcome (its watchdog fired, or none
// could be started): a failed try, "Local Processing Error" in its log.
void SettleFailedTry(TryRecord record, MessageQueue& queue) {
  Settlement settlement;
  settlement.kind = Settlement::Kind::Deferred;
  settlement.tryLogText = kLocalProcessingError;
  settlement.event = "next-try";
  queue.Settle(record, settlement);
}

}  // namespace

struct OutboundSpool::Attempt {
  std::string name;  // of the retry file it was started for
  TryRecord record;
  AttemptControl control;
};

void RestoreTryBackup(const SenderSettings& settings, const StopRequested& stop) {
  const SenderSettings withQueue = WithQueue(settings);
  MessageQueue& queue = *withQueue.delivery.queue;
  while (!stop()) {
    std::size_t left = 0;
    if (queue.RestoreBackups(left)) return;  // what is left waits for room (SettleLeftOver)
    ShowProblem(kTryBackupCaption, kTryBackupMissingText);
    MakeFolders(settings.backupFolder.string());
    settings.delivery.clock->Sleep(kFolderRetryWait);
  }
}

OutboundSpool::OutboundSpool(SenderSettings settings)
    : m_settings(WithQueue(std::move(settings))),
      m_deadlines(m_settings.deadlines ? m_settings.deadlines : std::make_shared<DeadlineWatch>()) {}

OutboundSpool::~OutboundSpool() { StopAttempts(); }

bool OutboundSpool::EnsureFolder(const fs::path& folder, const char* caption, const char* text,
                                 const StopRequested& stop) {
  while (!stop()) {
    if (MakeFolders(folder.string())) return true;
    ShowProblem(caption, text);
    MakeFolders(folder.string());
    m_settings.delivery.clock->Sleep(kFolderRetryWait);
  }
  return false;
}

void OutboundSpool::Run(const StopRequested& stop, const std::function<void(std::chrono::milliseconds)>& wait) {
  RestoreTryBackup(m_settings, stop);
  while (!stop()) {
    if (ScanOnce(stop) == 0) wait(kEmptySpoolWait);
  }
  StopAttempts();
}

int OutboundSpool::ScanOnce(const StopRequested& stop) {
  // Kept connections past their idle time get their goodbye.
  if (m_settings.delivery.connections) m_settings.delivery.connections->Sweep();
  // Retry files that could not be written when their attempts ended.
  if (m_settings.delivery.queue->LeftOver() > 0) m_settings.delivery.queue->SettleLeftOver();
  if (!EnsureFolder(m_settings.sendFolder, kSendSpoolCaption, kSendSpoolMissingText, stop)) return 0;
  // One reading of the clock serves the pass (taken when it is first
  // needed); a file that falls due during the pass is taken by the next.
  std::optional<Stamp> now;
  auto clockNow = [&now, &clock = *m_settings.delivery.clock]() {
    if (!now) now = Stamp::Now(clock).value_or(Stamp());
    return *now;
  };
  // Without a watch: a spool whose folder has not changed since a pass found
  // only files that wait, none of them due yet, has nothing to list.
  const std::optional<std::int64_t> folderChanged = ChangeTime(m_settings.sendFolder);
  const std::int64_t listedAt = m_settings.fileTimeNow ? m_settings.fileTimeNow() : RealTimeNow();
  if (m_quiet && folderChanged == m_quiet->folderChanged && clockNow() < m_quiet->earliest) return 0;
  m_quiet.reset();
  bool onlyWaiting = true;
  bool listed = false;
  // Taken into try_backup in this pass, started together after one flush
  // of the folder.
  std::vector<TryRecord> taken;
  std::vector<SpoolEntry> candidates = Candidates(clockNow, listed);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SpoolEntry& entry = candidates[i];
    if (stop()) break;
    if (entry.name.front() == '.') continue;
    if (entry.directory) {
      onlyWaiting = false;
      Pause(*m_settings.delivery.clock, m_settings.pacing.skipEntry);
      continue;
    }
    if (static_cast<std::size_t>(RunningAttempts()) + taken.size() >= m_settings.maxAttempts) {
      onlyWaiting = false;
      // Looked at again by the next pass (a listing names them anyway).
      for (; i < candidates.size(); ++i) m_recheck.insert(candidates[i].name);
      break;
    }
    std::optional<DueFile> due = ReadIfDue(entry, clockNow);
    if (!due) continue;
    onlyWaiting = false;
    // An attempt that has written its next retry file, due at once, may not
    // have ended yet: its backup still has this name. Never two at once.
    if (IsRunning(entry.name)) {
      m_recheck.insert(entry.name);
      continue;
    }
    Pause(*m_settings.delivery.clock, m_settings.pacing.afterRead);
    if (std::optional<TryRecord> record = TakeIntoBackup(entry.name, std::move(*due)))
      taken.push_back(std::move(*record));
  }
  const int started = StartTaken(std::move(taken));
  // The folder's time has a coarse grain: a change within it of the listing
  // might not show, so only a folder older than that counts as quiet.
  if (!m_watch && listed && onlyWaiting && !m_unreadable && !stop() && folderChanged &&
      *folderChanged < listedAt - kFolderTimeGrain)
    m_quiet = QuietSpool{*folderChanged, EarliestDue()};
  return started;
}

// One flush of try_backup makes every move of the pass durable before its
// attempt starts (a crash finds each retry file in one place or the other);
// a flush for each message would hold the sender to the disk's flushes per
// second.
int OutboundSpool::StartTaken(std::vector<TryRecord> taken) {
  if (taken.empty()) return 0;
  FlushPath(m_settings.backupFolder.string());
  for (TryRecord& record : taken) {
    StartAttempt(std::move(record));
    Pause(*m_settings.delivery.clock, m_settings.pacing.afterStart);
  }
  return static_cast<int>(taken.size());
}

std::vector<SpoolEntry> OutboundSpool::Candidates(const std::function<Stamp()>& now, bool& listed) {
  SpoolWatch::Changes changes;
  if (m_settings.watchSpool && m_watch) {
    changes = m_watch->Take();
  } else {
    changes.listFolder = true;
  }
  if (changes.listFolder) {
    // Watched again before the listing, so that no change falls between
    // the two; without inotify the scanner lists at every pass.
    m_watch.reset();
    if (m_settings.watchSpool) {
      m_watch.emplace(m_settings.sendFolder);
      if (!m_watch->valid()) m_watch.reset();
    }
    m_recheck.clear();
    listed = true;
    return List();
  }
  // The files that changed, those looked at again, and those that fell due.
  std::set<std::string> names(std::make_move_iterator(m_recheck.begin()), std::make_move_iterator(m_recheck.end()));
  m_recheck.clear();
  for (std::string& name : changes.names)
    if (std::string_view(name).ends_with(kTryFileSuffix)) names.insert(std::move(name));
  const Stamp moment = now();
  for (const auto& [name, known] : m_dueTimes)
    if (known.due <= moment) names.insert(name);
  std::vector<SpoolEntry> entries;
  for (const std::string& name : names) {
    struct stat info {};
    if (::lstat((m_settings.sendFolder / name).c_str(), &info) != 0) {
      m_dueTimes.erase(name);  // gone: removed, or taken by its attempt
      continue;
    }
    entries.push_back({name, S_ISDIR(info.st_mode), VersionOf(info)});
  }
  return entries;
}

std::vector<SpoolEntry> OutboundSpool::List() {
  ++m_listings;
  m_unreadable = false;
  std::vector<SpoolEntry> entries = ListRetryFiles(m_settings.sendFolder);
  std::vector<std::string> names;
  for (const SpoolEntry& entry : entries) names.push_back(entry.name);
  ForgetUnlisted(names);
  return entries;
}

std::optional<OutboundSpool::DueFile> OutboundSpool::ReadIfDue(const SpoolEntry& entry,
                                                               const std::function<Stamp()>& now) {
  // A file read before and unchanged since, whose time has not come, is
  // no work: neither read again nor paced for.
  if (auto known = m_dueTimes.find(entry.name);
      known != m_dueTimes.end() && known->second.version == entry.version && now() < known->second.due)
    return std::nullopt;
  std::optional<std::string> bytes = ReadWholeFile((m_settings.sendFolder / entry.name).string());
  std::optional<TryRecord> record = bytes ? ParseTryFile(*bytes) : std::nullopt;
  ++m_filesRead;
  if (!record) {
    m_unreadable = true;
    m_dueTimes.erase(entry.name);
    Pause(*m_settings.delivery.clock, m_settings.pacing.afterRead);
    Pause(*m_settings.delivery.clock, m_settings.pacing.skipEntry);
    return std::nullopt;
  }
  if (Stamp due = Stamp::Parse(record->time); now() < due) {  // its time has not come: left where it is
    m_dueTimes[entry.name] = {entry.version, due};
    return std::nullopt;
  }
  m_dueTimes.erase(entry.name);
  return DueFile{std::move(*bytes), std::move(*record)};
}

std::optional<TryRecord> OutboundSpool::TakeIntoBackup(const std::string& name, DueFile due) {
  // The pass flushes try_backup once for all it took (StartTaken).
  return m_settings.delivery.queue->Take(name, std::move(due.record), due.bytes);
}

Stamp OutboundSpool::EarliestDue() const {
  Stamp earliest = Stamp::Never();
  for (const auto& [name, known] : m_dueTimes) earliest = std::min(earliest, known.due);
  return earliest;
}

void OutboundSpool::ForgetUnlisted(const std::vector<std::string>& listed) {
  if (m_dueTimes.empty()) return;
  std::unordered_set<std::string_view> names(listed.begin(), listed.end());
  std::erase_if(m_dueTimes, [&names](const auto& known) { return !names.contains(known.first); });
}

bool OutboundSpool::IsRunning(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  return std::any_of(m_active.begin(), m_active.end(),
                     [&name](const std::shared_ptr<Attempt>& attempt) { return attempt->name == name; });
}

void OutboundSpool::StartAttempt(TryRecord record) {
  auto attempt = std::make_shared<Attempt>();
  attempt->name = FileNameOf(record.backup);
  attempt->record = std::move(record);
  std::lock_guard lock(m_mutex);
  // A worker more while every idle one has an attempt waiting for it
  // already (a pass starts several at once), up to the limit of attempts;
  // without a thread the backup stays, and the next start restores it.
  if (m_waiting.size() >= m_idleWorkers && m_workers.size() < m_settings.maxAttempts) {
    try {
      m_workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (m_workers.empty()) return;
    }
  }
  m_active.push_back(attempt);
  m_waiting.push_back(std::move(attempt));
  m_work.notify_one();
}

void OutboundSpool::Work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idleWorkers;
    m_work.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
    --m_idleWorkers;
    if (m_stopping) return;
    std::shared_ptr<Attempt> attempt = std::move(m_waiting.front());
    m_waiting.pop_front();
    lock.unlock();
    RunAttempt(attempt);
    lock.lock();
    std::erase(m_active, attempt);
  }
}

void OutboundSpool::RunAttempt(const std::shared_ptr<Attempt>& attempt) {
  TryRecord& record = attempt->record;
  AttemptControl& control = attempt->control;
  Pause(*m_settings.delivery.clock, m_settings.pacing.deliveryStart);  // the scanner started it due: it stays due
  const TryRecord atStart = record;
  // Its watchdog, a job of the one deadline thread: past the limit it
  // settles the attempt as failed and cuts its connection.
  std::optional<DeadlineWatch::Id> watchdog = m_deadlines->Watch(m_settings.watchdogLimit, [this, attempt, atStart] {
    if (!attempt->control.Claim(AttemptControl::Side::Watchdog)) return;
    SettleFailedTry(atStart, *m_settings.delivery.queue);
    attempt->control.Abort();
  });
  if (!watchdog) {
    if (control.Claim(AttemptControl::Side::Delivery)) SettleFailedTry(record, *m_settings.delivery.queue);
    return;
  }
  // Settled through the queue, which removes the backup once the outcome
  // is on disk.
  DeliverAndSettle(record, m_settings.delivery, control);
  m_deadlines->Drop(*watchdog);
}

void OutboundSpool::StopAttempts() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(m_mutex);
    // Taken by the stop: neither a running attempt nor its watchdog
    // settles, and a waiting one never runs; their backups stay for the
    // next start.
    for (const std::shared_ptr<Attempt>& attempt : m_active) {
      attempt->control.Claim(AttemptControl::Side::Stop);
      attempt->control.Abort();
    }
    m_stopping = true;
    m_waiting.clear();
    workers.swap(m_workers);
  }
  m_work.notify_all();
  workers.clear();  // joins them
  std::lock_guard lock(m_mutex);
  m_active.clear();
  m_stopping = false;
}

int OutboundSpool::RunningAttempts() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_active.size());
}

}  // namespace zelko::mail
