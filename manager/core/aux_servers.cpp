// The mail and chat servers: a row each when the program lies in the base
// folder, started directly (no launcher) with its id kept in a pid file of
// the manager's own, recognised as running by its port, and stopped by
// ending that process. A pid file is trusted only while its id still runs
// the server's program.
//
// A start is watched for the server's first seconds: its standard error
// goes to "<program>.stderr" beside the pid file, and a server that ends
// before its port answers failed to start; the operator is shown the last
// lines it wrote there, and no pid file stays behind.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/mail_port.h"
#include "manager/core/aux_server.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/qz_manager_doc.h"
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

int AuxServerPort(const AuxServer& server) {
  if (server.index != kMailServer.index) return server.defaultPort;
  // A value zelkomail refuses leaves the row on the default port.
  return MailPortFromEnvironment().value_or(server.defaultPort);
}

const AuxServer* FindAuxServer(std::string_view folder) {
  for (const AuxServer* server : kAuxServers)
    if (EqualsIgnoreCase(folder, server->programName)) return server;
  return nullptr;
}

std::string CQzManagerDoc::AuxProgramPath(const AuxServer& server) const {
  return BaseFolder() + "/" + std::string(server.programName);
}

std::string CQzManagerDoc::AuxPidPath(const AuxServer& server) const {
  return BaseFolder() + "/" + std::string(server.programName) + ".pid";
}

std::string CQzManagerDoc::AuxErrorPath(const AuxServer& server) const {
  return BaseFolder() + "/" + std::string(server.programName) + ".stderr";
}

void CQzManagerDoc::AddAuxRow(const AuxServer& server) {
  struct stat info {};
  if (::stat(AuxProgramPath(server).c_str(), &info) != 0) return;
  const int port = AuxServerPort(server);
  bool running = Probe(port);
  if (running && !AttachAuxServer(server)) m_operator.Inform(std::string(server.noPidMessage));
  m_auxRow[server.index] = InsertRow(server.programName, server.description, port, running, server.icon);
}

std::optional<pid_t> CQzManagerDoc::AttachAuxServer(const AuxServer& server) {
  std::FILE* file = std::fopen(AuxPidPath(server).c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::optional<std::string> line = ReadPidLine(file);
  std::fclose(file);
  if (!line || line->empty()) return std::nullopt;
  std::optional<pid_t> pid = ParsePid(*line);
  if (!pid || !ProcessRunsProgram(*pid, std::string(server.programName))) return std::nullopt;
  m_auxProcess[server.index] = pid;
  return pid;
}

bool CQzManagerDoc::StartAuxServer(const AuxServer& server, size_t row) {
  const std::string program = AuxProgramPath(server);
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return false;
  if (Probe(AuxServerPort(server))) return false;
  SpawnResult started = SpawnDetached(program, {program}, AuxErrorPath(server));
  m_auxProcess[server.index] = started.pid;
  if (!started.pid) {
    m_operator.Inform(std::string(texts::kStartFailed));
    return false;
  }
  // The decimal id without a line end; written whole, so a manager starting
  // at this moment never reads half of it. A server whose id cannot be kept
  // could never be stopped from here: it is ended again.
  std::string whyNot;
  if (!WriteFileAtomically(AuxPidPath(server), std::to_string(*started.pid), &whyNot)) {
    TerminateProcessId(*started.pid);
    m_auxProcess[server.index].reset();
    m_operator.Inform(std::string(texts::kStartFailed) + "\n" + whyNot);
    return false;
  }
  if (!WatchAuxStart(server, *started.pid)) {
    std::remove(AuxPidPath(server).c_str());
    m_auxProcess[server.index].reset();
    std::string said = LastLines(AuxErrorPath(server));
    m_operator.Inform(said.empty() ? std::string(texts::kStartFailed) : said);
    return false;
  }
  SetStatus(row, true);
  return true;
}

bool CQzManagerDoc::WatchAuxStart(const AuxServer& server, pid_t pid) {
  const int port = AuxServerPort(server);
  for (std::chrono::milliseconds waited{0};; waited += waits::kServerStartPoll) {
    if (!ProcessRuns(pid)) return false;
    // Answering, it still has to be the server that answers.
    if (Probe(port)) return ProcessRuns(pid);
    if (waited >= waits::kServerStartWatch) return true;  // slow, but running: the refresh tells
    Wait(waits::kServerStartPoll);
  }
}

bool CQzManagerDoc::StopAuxServer(const AuxServer& server) {
  std::optional<size_t> row = m_auxRow[server.index];
  if (!Probe(AuxServerPort(server))) {
    if (row) SetStatus(*row, false);
    return true;
  }
  std::optional<pid_t> pid = m_auxProcess[server.index];
  // The kept id may have ended and been given to another program since.
  if (!pid || !ProcessRunsProgram(*pid, std::string(server.programName))) {
    m_operator.Inform(std::string(texts::kStopFailed));
    return false;
  }
  TerminateProcessId(*pid);
  if (row) SetStatus(*row, false);
  return true;
}

}  // namespace zelko
