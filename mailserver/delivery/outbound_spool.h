// The outbound spool's scanner and its pool of delivery workers.
//
// The queue is nothing but files: a retry file "<stamp>.try" in s_spool is a
// message waiting for its next attempt. A pass reads each new or changed
// retry file once; one whose time has not come is remembered with its time
// and its version (FileVersion) and costs nothing more until it changes or
// falls due, so fresh mail never waits behind a deferred queue. The folder
// is watched (SpoolWatch, inotify): a pass looks at the files that changed
// and those that fell due and lists nothing, so a fresh message beside a
// large deferred queue costs what it costs in an empty spool. The folder is
// listed at the first pass, when the watch missed changes (the kernel's
// queue overflowed, the folder was replaced) and, without inotify, whenever
// its change time moved. The sender thread moves each due retry file into
// try_backup (a rename, replacing an older copy), makes all that a pass
// moved durable with one flush, and only then hands them to the delivery
// workers.
// The backup stands for the running attempt: after a crash, RestoreTryBackup
// puts it back into s_spool at the next start. Every file of a message is
// written, moved and removed by the queue (message_queue.h): it takes the
// retry file into try_backup, and settles what the attempt or its watchdog
// made of it; a failed attempt gets a new retry file in s_spool with the
// time of its next attempt (the retry schedule), written before the backup
// goes, and one that could not be written (a full disk) is written by a
// later pass. The scanner leaves a retry file where it is until its time
// has come. At most `maxAttempts` attempts run at once; the other retry files wait
// for a later pass.
//
// The attempts run on a pool of delivery workers, started as they are
// needed up to `maxAttempts` and kept; each attempt has a watchdog, a job
// of the one deadline thread. When the limit passes first, the
// watchdog claims the message, has the queue settle it as failed ("Local
// Processing Error", the count stepped) and shuts the attempt's connection
// down; the attempt writes nothing afterwards.
//
// Stop ends the scanner and every running attempt without settling them:
// their backups stay, and the next start restores them.
//
// Problems with the spool folders themselves are written to standard error
// as "caption: text" (the server has no window for a message box).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mailserver/context/pacing.h"
#include "mailserver/delivery/delivery_mail.h"
#include "mailserver/delivery/spool_watch.h"
#include "mailserver/text/stamps.h"
#include "platform/deadline_watch.h"

namespace zelko::mail {

inline constexpr std::chrono::milliseconds kEmptySpoolWait{500};
inline constexpr std::chrono::milliseconds kFolderRetryWait{1000};
inline constexpr std::chrono::milliseconds kDeliveryWatchdogLimit{std::chrono::hours(2)};

inline constexpr const char* kSendSpoolMissingText =
    "can't find send spool folder.\nstarting retry~\n(if error occur, please check the [s_spool] folder";
inline constexpr const char* kSendSpoolCaption = "[QzEMailServer : Error!!!";
inline constexpr const char* kTryBackupMissingText =
    "can't find try_backup folder.\nstarting retry~\n(if error occur, please check the [try_backup] folder";
inline constexpr const char* kTryBackupCaption = "Zelko Mail Server Error!!!";

// Which version of a file a listing saw: a retry file is rewritten through a
// new file renamed over it, so any change shows in the inode, size or times.
struct FileVersion {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // ns
  std::int64_t changed = 0;   // ns
  bool operator==(const FileVersion&) const = default;
};

// One name of a spool folder's listing.
struct SpoolEntry {
  std::string name;
  bool directory = false;
  FileVersion version;
};

// Asked between steps; true ends the scanner's loops.
using StopRequested = std::function<bool()>;

struct SenderSettings {
  std::filesystem::path sendFolder;    // s_spool
  std::filesystem::path backupFolder;  // s_spool/try_backup
  DeliverySettings delivery;           // its clock also dates and paces the passes
  std::chrono::milliseconds watchdogLimit = kDeliveryWatchdogLimit;
  std::size_t maxAttempts = 100;
  Pacing pacing = Pacing{};
  // The file system's clock (ns since the epoch), which stamps the folder's
  // change time; empty: CLOCK_REALTIME. Tests move it instead of waiting.
  std::function<std::int64_t()> fileTimeNow = nullptr;
  // The deadline thread that watches the attempts (the server's one); empty:
  // one of the spool's own, in real time.
  std::shared_ptr<DeadlineWatch> deadlines = nullptr;
  // The scanner learns of new and changed retry files from inotify and lists
  // s_spool only at its first pass and when the watch missed changes; false:
  // it lists at every pass that the folder's change time calls for.
  bool watchSpool = true;
};

// Puts the backups of interrupted attempts back into s_spool through the
// queue (MessageQueue::RestoreBackups): a backup whose message is still
// there becomes its retry file unless one waits already; a backup that
// cannot be put back (a full disk) stays and is written by a later pass.
void RestoreTryBackup(const SenderSettings& settings, const StopRequested& stop);

class OutboundSpool {
 public:
  explicit OutboundSpool(SenderSettings settings);
  ~OutboundSpool();
  OutboundSpool(const OutboundSpool&) = delete;
  OutboundSpool& operator=(const OutboundSpool&) = delete;

  // The sender thread's body: restores the backups, then scans until `stop`;
  // `wait` sleeps between passes over an empty spool and may end early.
  void Run(const StopRequested& stop, const std::function<void(std::chrono::milliseconds)>& wait);
  // One pass over s_spool (the body of Run's loop): starts an attempt for
  // every retry file that is due while fewer than maxAttempts run; the number
  // of attempts started.
  int ScanOnce(const StopRequested& stop);
  // Ends every running attempt without settling it and waits for their
  // threads.
  void StopAttempts();
  int RunningAttempts() const;
  // Retry files read by the passes so far (each new or changed file once).
  std::size_t FilesRead() const { return m_filesRead; }
  // Passes that listed s_spool (a quiet spool is not listed).
  std::size_t Listings() const { return m_listings; }

 private:
  struct Attempt;
  // What a pass knows of a retry file that is not due: its version when it
  // was read, and its time.
  struct DueTime {
    FileVersion version;
    Stamp due;
  };
  // A retry file whose time has come, as it was read.
  struct DueFile {
    std::string bytes;
    TryRecord record;
  };
  // A pass has three steps for each retry file: the listing names it,
  // ReadIfDue reads it (once for each version) and says whether its time has
  // come, TakeIntoBackup moves it into try_backup, and at the end of the
  // pass StartTaken flushes try_backup once and starts each attempt
  // (StartAttempt).
  std::vector<SpoolEntry> List();
  // The entries a pass looks at: with the watch, the retry files that
  // changed, were passed over, or fell due; else (or after the watch missed
  // changes) the listing, `listed` then set.
  std::vector<SpoolEntry> Candidates(const std::function<Stamp()>& now, bool& listed);
  std::optional<DueFile> ReadIfDue(const SpoolEntry& entry, const std::function<Stamp()>& now);
  std::optional<TryRecord> TakeIntoBackup(const std::string& name, DueFile due);
  int StartTaken(std::vector<TryRecord> taken);
  void StartAttempt(TryRecord record);
  void ForgetUnlisted(const std::vector<std::string>& listed);
  // The remembered time that comes first; Never() when none is.
  Stamp EarliestDue() const;
  // Whether an attempt of the retry file `name` still runs (and so holds
  // its backup under that name).
  bool IsRunning(const std::string& name) const;
  void RunAttempt(const std::shared_ptr<Attempt>& attempt);
  // A delivery worker's body: runs waiting attempts until the stop.
  void Work();
  bool EnsureFolder(const std::filesystem::path& folder, const char* caption, const char* text,
                    const StopRequested& stop);

  const SenderSettings m_settings;
  const std::shared_ptr<DeadlineWatch> m_deadlines;
  mutable std::mutex m_mutex;
  std::condition_variable m_work;  // an attempt waits, or the stop came
  std::vector<std::jthread> m_workers;
  std::size_t m_idleWorkers = 0;
  bool m_stopping = false;
  // Attempts handed to the pool and not ended (waiting or running), and
  // those of them that wait for a worker.
  std::vector<std::shared_ptr<Attempt>> m_active;
  std::deque<std::shared_ptr<Attempt>> m_waiting;
  // Touched by the scanner's thread only.
  std::unordered_map<std::string, DueTime> m_dueTimes;
  std::size_t m_filesRead = 0;
  std::size_t m_listings = 0;
  bool m_unreadable = false;  // this pass met a retry file it could not read
  std::optional<SpoolWatch> m_watch;
  std::set<std::string> m_recheck;  // names the next pass looks at again
  // Set by a pass that found only waiting files in a folder that had not
  // changed for a while: the folder's change time then, and the first time
  // due. Until either moves, passes list nothing.
  struct QuietSpool {
    std::int64_t folderChanged;
    Stamp earliest;
  };
  std::optional<QuietSpool> m_quiet;
};

}  // namespace zelko::mail
