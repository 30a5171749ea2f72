// Starting and stopping instances; see instance_control.h.
#include "manager/core/instance_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "common/instance_layout.h"
#include "manager/core/launch_line.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/start_log.h"
#include "manager/core/working_folder.h"
#include "platform/process.h"

namespace zelko {
namespace {

// Follows symbolic links, so a link to nothing counts as absent; used for the stop request and
// both start reports.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The message of a failed launch, or nothing.
std::string_view LaunchMessage(int result) {
  // Only these four launch codes have a message; any other code gives an empty view, and Launch
  // then tells nothing.
  switch (result) {
    case kExecOutOfResources:
      return texts::kOutOfMemory;
    case kExecBadFormat:
      return texts::kBadExe;
    case kExecFileNotFound:
      return texts::kFileNotFound;
    case kExecPathNotFound:
      return texts::kPathNotFound;
    default:
      return {};
  }
}

// Closes a file read with the runtime's functions.
struct FileCloser {
  // The deleter of File: a pid file opened with fopen is closed on reset or when the handle leaves
  // scope, on every return path.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A pid file left from an earlier run may name an id that another program
// has now: only the launcher's processes (the main process and the workers
// it forks) are ended.
bool TerminateInstanceProcess(pid_t pid) {
  // The program check runs first and short-circuits, so an id now held by another program is never
  // signalled and counts as a failure.
  return ProcessRunsProgram(pid, std::string(kLauncherName)) && TerminateProcessId(pid);
}

}  // namespace

// Keeps only references and a pointer; all of them, the probe included, must outlive this object.
InstanceControl::InstanceControl(Operator& op, Clock& clock, const std::function<bool(int)>& probe,
                                 const ServerListStore& store, Autostart* units)
    : m_operator(op), m_clock(clock), m_probe(probe), m_store(store), m_units(units) {}

bool InstanceControl::ThroughUnit(std::string_view folder, int port) const {
  return m_units != nullptr && m_units->IsOn(AutostartRow::Instance(std::string(folder), port));
}

void InstanceControl::ClearStartReports(const std::string& workingFolder) {
  std::remove(SuccessLogOf(workingFolder).c_str());
  std::remove(ErrorLogOf(workingFolder).c_str());
}

StartOutcome InstanceControl::Start(std::string_view folder, int port) {
  // The probe comes first, so an instance that already answers is never launched a second time.
  if (m_probe(port)) {
    m_operator.Inform(FormatText(texts::kPortAliveFormat, port));
    return StartOutcome::PortTaken;
  }
  // Decided before the launch; the same answer later decides whether a start that gave no sign
  // stops the unit.
  const bool throughUnit = ThroughUnit(folder, port);
  Launch(folder, port);  // a failed launch has told why; the wait still runs
  // The report is watched in the manager's current folder, the folder Launch hands the launcher as
  // its working folder.
  if (WaitForStartReport(CurrentFolder(), port)) return StartOutcome::Started;
  // systemd would start it again and again.
  if (throughUnit) m_units->StopUnit(AutostartRow::Instance(std::string(folder), port));
  return StartOutcome::NotStarted;
}

bool InstanceControl::Launch(std::string_view folder, int port) {
  const std::string working = CurrentFolder();
  const std::string stopRequest = StopRequestOf(folder);
  // A request left from an earlier stop is deleted before the launch, so the new run does not find
  // it.
  if (Exists(stopRequest)) std::remove(stopRequest.c_str());
  if (ThroughUnit(folder, port)) {
    std::string whyNot;
    if (m_units->StartUnit(AutostartRow::Instance(std::string(folder), port), &whyNot)) return true;
    m_operator.Inform(whyNot);
    return false;
  }
  int result = WinExec(BuildLaunchLine(m_store.ReadSourceFolder(), port, folder, working));
  // Results above 31 count as a launch; lower values are failure codes for LaunchMessage.
  if (result > 31) return true;
  std::string_view message = LaunchMessage(result);
  if (!message.empty()) m_operator.Inform(std::string(message));
  return false;
}

bool InstanceControl::WaitForStartReport(const std::string& workingFolder, int port) {
  const std::string successLog = SuccessLogOf(workingFolder);
  const std::string errorLog = ErrorLogOf(workingFolder);
  // The probe result checked on each pass was taken before the preceding sleep. The counter starts
  // at 10 and grows by 10 per pass; on each pass the reports are looked at first, and a live port
  // counts only when neither report exists and the limit is not yet reached.
  bool alive = m_probe(port);
  m_clock.Sleep(waits::kStartProbe);
  for (int counter = 10;; counter += 10) {
    if (Exists(errorLog)) {
      ShowStartLog(errorLog, m_operator);
      std::remove(errorLog.c_str());
      return false;
    }
    if (Exists(successLog)) {
      std::remove(successLog.c_str());
      return true;
    }
    // At the limit the wait ends without using the last probe result.
    if (counter == waits::kStartProbeLimit) {
      ShowStartLog(errorLog, m_operator);
      return false;
    }
    if (alive) return true;
    alive = m_probe(port);
    m_clock.Sleep(waits::kStartProbe);
  }
}

bool InstanceControl::Stop(std::string_view folder, int port) {
  // Stopped by systemd, the instance is neither started again nor kept as failed.
  if (m_units != nullptr) m_units->StopUnit(AutostartRow::Instance(std::string(folder), port));
  // A port that does not answer means nothing is left to stop; the unit has been stopped already
  // just above.
  if (!m_probe(port)) return true;
  // Short-circuits: the parent is ended only after the request was taken or forced, and the
  // children only after the parent.
  return RequestStop(folder) && StopParentProcess(folder) && StopChildProcesses(folder);
}

bool InstanceControl::RequestStop(std::string_view folder) {
  const std::string stopRequest = StopRequestOf(folder);
  // Never written through a link planted in the instance folder.
  int request = ::open(stopRequest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (request < 0 || ::close(request) != 0) {
    m_operator.Inform(std::string(texts::kStopFileError));
    return false;
  }
  m_clock.Sleep(waits::kAfterStopRequest);
  m_clock.Sleep(waits::kStopSettle);
  // A request already gone after both pauses means the web server took it; otherwise polling
  // starts.
  return !Exists(stopRequest) || WaitUntilStopTaken(stopRequest);
}

bool InstanceControl::WaitUntilStopTaken(const std::string& stopRequest) {
  // n counts polls since the last question. After kStopPollsPerQuestion polls with the file still
  // there, Yes resets n and polls on, Cancel gives up, No then Yes on the force question returns
  // true, and No then No resets n too.
  for (int n = 0;;) {
    if (n == waits::kStopPollsPerQuestion) {
      Answer answer = m_operator.Ask(std::string(texts::kBusyRetry), Buttons::YesNoCancel);
      if (answer == Answer::Cancel) {
        m_operator.Inform(std::string(texts::kStopCanceled));
        return false;
      }
      if (answer == Answer::No && m_operator.Ask(std::string(texts::kStopForce), Buttons::YesNo) == Answer::Yes)
        return true;
      n = 0;
    }
    m_clock.Sleep(waits::kStopPoll);
    ++n;
    if (!Exists(stopRequest)) return true;
  }
}

bool InstanceControl::StopParentProcess(std::string_view folder) {
  File parent(std::fopen(ParentPidFileOf(folder).c_str(), "rb"));
  // Only the first line is read, and the file is closed before any termination or pause.
  std::optional<std::string> line = parent ? ReadPidLine(parent.get()) : std::nullopt;
  parent.reset();
  if (!line || line->empty()) {
    m_operator.Inform(std::string(texts::kNoParentPid));
    return false;
  }
  std::optional<pid_t> pid = ParsePid(*line);
  // An id that does not parse fails both attempts, so the retry message and the pause still come
  // before the final message.
  if (pid && TerminateInstanceProcess(*pid)) return true;
  m_operator.Inform(std::string(texts::kStopRetry));
  m_clock.Sleep(waits::kBeforeSecondTerminate);
  if (pid && TerminateInstanceProcess(*pid)) return true;
  m_operator.Inform(std::string(texts::kStopManually));
  return false;
}

bool InstanceControl::StopChildProcesses(std::string_view folder) {
  File children(std::fopen(ChildPidFileOf(folder).c_str(), "rb"));
  if (!children) {
    m_operator.Inform(std::string(texts::kNoChildPid));
    return false;
  }
  for (;;) {
    std::optional<std::string> child = ReadPidLine(children.get());
    // End of file and an empty line both end the loop with true; a child that cannot be ended is
    // told but does not change the result.
    if (!child || child->empty()) return true;
    std::optional<pid_t> pid = ParsePid(*child);
    if (!TerminateInstanceProcess(pid.value_or(0))) m_operator.Inform(std::string(texts::kCantStopChild));
  }
}

}  // namespace zelko
