// The mail and chat servers; see aux_server_control.h.
//
// A start is watched for the server's first seconds: its standard error
// goes to "<program>.stderr" beside the pid file, and a server that ends
// before its port answers failed to start; the operator is shown the last
// lines it wrote there, and no pid file stays behind.
#include "manager/core/aux_server_control.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/chat_port.h"
#include "common/mail_port.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/start_log.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace zelko {
namespace {

// At most this many of the last non-empty lines a failed server wrote.
constexpr size_t kShownErrorLines = 4;
constexpr std::streamoff kErrorTailBytes = 4096;

// The last non-empty lines of a file, joined by line feeds ("" when none).
std::string LastLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(size > kErrorTailBytes ? size - kErrorTailBytes : 0);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string shown;
  for (size_t i = lines.size() > kShownErrorLines ? lines.size() - kShownErrorLines : 0; i < lines.size(); ++i)
    shown += (shown.empty() ? "" : "\n") + lines[i];
  return shown;
}

}  // namespace

AuxServerControl::AuxServerControl(Operator& op, Clock& clock, const std::function<bool(int)>& probe,
                                   const ServerListStore& store, ManagerList& list, Autostart* units)
    : m_operator(op), m_clock(clock), m_probe(probe), m_store(store), m_list(list), m_units(units) {}

std::string AuxServerControl::ProgramPath(const AuxServer& server) const {
  return m_store.BaseFolder() + "/" + std::string(server.programName);
}

std::string AuxServerControl::PidPath(const AuxServer& server) const {
  return m_store.BaseFolder() + "/" + std::string(server.programName) + ".pid";
}

std::string AuxServerControl::ErrorPath(const AuxServer& server) const {
  return m_store.BaseFolder() + "/" + std::string(server.programName) + ".stderr";
}

void AuxServerControl::AddEntry(const AuxServer& server) {
  struct stat info {};
  if (::stat(ProgramPath(server).c_str(), &info) != 0) return;
  // The entry reads the server's port once; from then on it is the port.
  CServerEntry entry = CServerEntry::Server(server, RunState::Stop);
  const bool running = m_probe(entry.port());
  if (running && !Attach(server)) m_operator.Inform(std::string(server.noPidMessage));
  entry.setState(running ? RunState::Running : RunState::Stop);
  m_list.Append(std::move(entry));
}

int AuxServerControl::PortOf(const AuxServer& server) const {
  std::optional<size_t> index = m_list.IndexOf(server);
  return index ? m_list.At(*index)->port() : AuxServerPort(server);
}

void AuxServerControl::SetState(const AuxServer& server, RunState state) {
  if (std::optional<size_t> index = m_list.IndexOf(server)) m_list.SetState(*index, state);
}

std::optional<pid_t> AuxServerControl::Attach(const AuxServer& server) {
  std::FILE* file = std::fopen(PidPath(server).c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::optional<std::string> line = ReadPidLine(file);
  std::fclose(file);
  if (!line || line->empty()) return std::nullopt;
  std::optional<pid_t> pid = ParsePid(*line);
  if (!pid || !ProcessRunsProgram(*pid, std::string(server.programName))) return std::nullopt;
  m_process[server.index] = pid;
  return pid;
}

bool AuxServerControl::Start(const AuxServer& server) {
  const std::string program = ProgramPath(server);
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return false;
  if (m_probe(PortOf(server))) return false;
  const bool throughUnit = m_units != nullptr && m_units->IsOn(AutostartRow::Server(server));
  std::optional<pid_t> pid;
  if (throughUnit) {
    if (!StartUnit(server)) return false;
    pid = Attach(server);  // none: the server has ended already
  } else if (!(pid = Spawn(server))) {
    return false;
  }
  if (!pid || !WatchStart(server, *pid)) {
    // systemd would start it again and again.
    if (throughUnit) m_units->StopUnit(AutostartRow::Server(server));
    std::remove(PidPath(server).c_str());
    m_process[server.index].reset();
    std::string said = LastLines(ErrorPath(server));
    m_operator.Inform(said.empty() ? std::string(texts::kStartFailed) : said);
    return false;
  }
  SetState(server, RunState::Running);
  return true;
}

std::optional<pid_t> AuxServerControl::Spawn(const AuxServer& server) {
  const std::string program = ProgramPath(server);
  // The program takes its port from its variable: it is given the entry's
  // (which Info may have changed), through env(1), which then becomes it.
  const std::string variable = std::string(&server == &kMailServer ? kMailPortVariable : kChatPortVariable) + "=" +
                               std::to_string(PortOf(server));
  SpawnResult started = SpawnDetached("/usr/bin/env", {"env", variable, program}, ErrorPath(server));
  m_process[server.index] = started.pid;
  if (!started.pid) {
    m_operator.Inform(std::string(texts::kStartFailed));
    return std::nullopt;
  }
  // The decimal id without a line end; written whole, so a manager starting
  // at this moment never reads half of it. A server whose id cannot be kept
  // could never be stopped from here: it is ended again.
  std::string whyNot;
  if (!WriteFileAtomically(PidPath(server), std::to_string(*started.pid), &whyNot)) {
    TerminateProcessId(*started.pid);
    m_process[server.index].reset();
    m_operator.Inform(std::string(texts::kStartFailed) + "\n" + whyNot);
    return std::nullopt;
  }
  return started.pid;
}

// The unit writes the pid file before its start returns.
bool AuxServerControl::StartUnit(const AuxServer& server) {
  std::string whyNot;
  if (m_units->StartUnit(AutostartRow::Server(server), &whyNot)) return true;
  m_operator.Inform(std::string(texts::kStartFailed) + "\n" + whyNot);
  return false;
}

bool AuxServerControl::WatchStart(const AuxServer& server, pid_t pid) {
  const int port = PortOf(server);
  for (std::chrono::milliseconds waited{0};; waited += waits::kServerStartPoll) {
    if (!ProcessRuns(pid)) return false;
    // Answering, it still has to be the server that answers.
    if (m_probe(port)) return ProcessRuns(pid);
    if (waited >= waits::kServerStartWatch) return true;  // slow, but running: the refresh tells
    m_clock.Sleep(waits::kServerStartPoll);
  }
}

bool AuxServerControl::Stop(const AuxServer& server) {
  // Stopped by systemd, the server is neither started again nor kept as failed.
  if (m_units != nullptr) m_units->StopUnit(AutostartRow::Server(server));
  if (!m_probe(PortOf(server))) {
    SetState(server, RunState::Stop);
    return true;
  }
  std::optional<pid_t> pid = m_process[server.index];
  // The kept id may have ended and been given to another program since.
  if (!pid || !ProcessRunsProgram(*pid, std::string(server.programName))) {
    m_operator.Inform(std::string(texts::kStopFailed));
    return false;
  }
  TerminateProcessId(*pid);
  SetState(server, RunState::Stop);
  return true;
}

}  // namespace zelko
