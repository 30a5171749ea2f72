// The mail and chat servers: a row each when the program lies in the base
// folder, started directly (no launcher) with its id kept in a pid file of
// the manager's own, recognised as running by its port, and stopped by
// ending that process. A pid file is trusted only while its id still runs
// the server's program.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "common/mail_port.h"
#include "manager/core/aux_server.h"
#include "manager/core/manager_texts.h"
#include "manager/core/qz_manager_doc.h"
#include "manager/core/start_log.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace zelko {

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
  SpawnResult started = SpawnDetached(program, {program});
  m_auxProcess[server.index] = started.pid;
  if (!started.pid) {
    m_operator.Inform(std::string(texts::kStartFailed));
    return false;
  }
  // The decimal id without a line end; written whole, so a manager starting
  // at this moment never reads half of it.
  if (!WriteFileAtomically(AuxPidPath(server), std::to_string(*started.pid), nullptr)) return false;
  SetStatus(row, true);
  return true;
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
