// Starting and stopping instances. A start runs the launcher detached and
// watches the start report in the working folder and the port; a stop writes
// the stop request into the instance's data folder, waits until the web
// server takes it (asking the operator when it does not), then ends the
// processes the pid files name. Every failure is told to the operator here;
// the results are for the callers that go on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/instance_layout.h"
#include "manager/core/launch_line.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/qz_manager_doc.h"
#include "manager/core/start_log.h"
#include "platform/process.h"

namespace zelko {
namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The message of a failed launch, or nothing.
std::string_view LaunchMessage(int result) {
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
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

StartOutcome CQzManagerDoc::StartInstance() {
  const std::string working = CurrentFolder();
  const std::string successLog = SuccessLogOf(working);
  const std::string errorLog = ErrorLogOf(working);
  std::remove(successLog.c_str());
  std::remove(errorLog.c_str());
  const Row* selected = SelectedRow();
  if (selected == nullptr) return StartOutcome::NothingSelected;
  const size_t row = *m_selection.focused;
  const std::string folder = selected->folder;
  const int port = selected->PortNumber();
  if (const AuxServer* server = FindAuxServer(folder))
    return StartAuxServer(*server, row) ? StartOutcome::ServerStarted : StartOutcome::ServerNotStarted;
  if (Probe(port)) {
    m_operator.Inform(FormatText(texts::kPortAliveFormat, port));
    return StartOutcome::PortTaken;
  }
  LaunchInstance(folder, port);  // a failed launch has told why; the wait still runs
  bool alive = Probe(port);
  Wait(waits::kStartProbe);
  for (int counter = 10;; counter += 10) {
    if (Exists(errorLog)) {
      ShowStartLog(errorLog, m_operator);
      std::remove(errorLog.c_str());
      return StartOutcome::NotStarted;
    }
    if (Exists(successLog)) {
      std::remove(successLog.c_str());
      SetStatus(row, true);
      return StartOutcome::Started;
    }
    if (counter == waits::kStartProbeLimit) {
      ShowStartLog(errorLog, m_operator);
      return StartOutcome::NotStarted;
    }
    if (alive) {
      SetStatus(row, true);
      return StartOutcome::Started;
    }
    alive = Probe(port);
    Wait(waits::kStartProbe);
  }
}

bool CQzManagerDoc::LaunchInstance(std::string_view folder, int port) {
  const std::string working = CurrentFolder();
  const std::string stopRequest = StopRequestOf(folder);
  if (Exists(stopRequest)) std::remove(stopRequest.c_str());
  int result = WinExec(BuildLaunchLine(m_store.ReadSourceFolder(), port, folder, working));
  if (result > 31) return true;
  std::string_view message = LaunchMessage(result);
  if (!message.empty()) m_operator.Inform(std::string(message));
  return false;
}

bool CQzManagerDoc::PollStopRequest(const std::string& stopRequest) {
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
    Wait(waits::kStopPoll);
    ++n;
    if (!Exists(stopRequest)) return true;
  }
}

bool CQzManagerDoc::TerminateInstanceProcess(pid_t pid) const {
  // A pid file left from an earlier run may name an id that another program
  // has now: only the launcher's processes (the main process and the workers
  // it forks) are ended.
  return ProcessRunsProgram(pid, std::string(kLauncherName)) && TerminateProcessId(pid);
}

bool CQzManagerDoc::StopInstance(std::string_view folder, int port) {
  if (!Probe(port)) return true;
  const std::string stopRequest = StopRequestOf(folder);
  // Never written through a link planted in the instance folder.
  int request = ::open(stopRequest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (request < 0 || ::close(request) != 0) {
    m_operator.Inform(std::string(texts::kStopFileError));
    return false;
  }
  Wait(waits::kAfterStopRequest);
  Wait(waits::kStopSettle);
  if (Exists(stopRequest) && !PollStopRequest(stopRequest)) return false;

  File parent(std::fopen(ParentPidFileOf(folder).c_str(), "rb"));
  std::optional<std::string> line = parent ? ReadPidLine(parent.get()) : std::nullopt;
  parent.reset();
  if (!line || line->empty()) {
    m_operator.Inform(std::string(texts::kNoParentPid));
    return false;
  }
  std::optional<pid_t> pid = ParsePid(*line);
  if (!pid || !TerminateInstanceProcess(*pid)) {
    m_operator.Inform(std::string(texts::kStopRetry));
    Wait(waits::kBeforeSecondTerminate);
    if (!pid || !TerminateInstanceProcess(*pid)) {
      m_operator.Inform(std::string(texts::kStopManually));
      return false;
    }
  }
  File children(std::fopen(ChildPidFileOf(folder).c_str(), "rb"));
  if (!children) {
    m_operator.Inform(std::string(texts::kNoChildPid));
    return false;
  }
  for (;;) {
    std::optional<std::string> child = ReadPidLine(children.get());
    if (!child || child->empty()) break;
    std::optional<pid_t> childPid = ParsePid(*child);
    KillChildProcess(childPid.value_or(0));
  }
  return true;
}

void CQzManagerDoc::KillChildProcess(pid_t pid) {
  if (!TerminateInstanceProcess(pid)) m_operator.Inform(std::string(texts::kCantStopChild));
}

void CQzManagerDoc::StopSelected() {
  const Row* selected = SelectedRow();
  if (selected == nullptr) return;
  const std::string folder = selected->folder;
  const int port = selected->PortNumber();
  if (const AuxServer* server = FindAuxServer(folder)) {
    StopAuxServer(*server);
    return;
  }
  StopInstance(folder, port);
  Wait(waits::kBeforeStopRefresh);
  RefreshStatus();
}

}  // namespace zelko
