// A running instance for end-to-end tests: the package's www replaced by one
// small page, started through the dist launcher with the manager's launch
// line; its pid files and the helpers that look at processes and the port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/instance_layout.h"
#include "manager/core/launch_line.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::vector<pid_t> ReadPids(const fs::path& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

inline bool PortAnswers(int port) { return TcpClient("127.0.1.1", port).connected(); }

// A zombie has ended; only a process that still runs counts.
inline bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline std::string Fetch(int port, const std::string& path) {
  TcpClient client("127.0.1.1", port);
  client.Send("GET " + path + " HTTP/1.0\r\n\r\n");
  std::string reply;
  for (std::string part; !(part = client.ReadLine(5000)).empty();) reply += part;
  return reply;
}

class RunningInstance : public TempDirTest {
 protected:
  void Start(std::vector<std::string> environment = {}) {
    m_folder = temp() / "my instance";
    m_work = temp() / "manager work";
    fs::create_directories(m_folder / "www");
    fs::create_directories(m_work);
    WriteFile(m_folder / "www" / "index.html", "<p>hello</p>\n");
    fs::remove(m_work / kSuccessLogName);  // as the manager does before each start
    fs::remove(m_work / kErrorLogName);
    m_port = UnusedPort();
    ChildOptions options;
    options.workDir = m_work;
    options.environment = std::move(environment);
    options.stderrPath = temp() / "stderr.txt";
    m_server = std::make_unique<ChildProcess>(zelko::SplitWindowsCommandLine(zelko::BuildLaunchLine(
                                                  ZELKO_DIST_DIR, m_port, m_folder.string(), m_work.string())),
                                              options);
    ASSERT_TRUE(
        WaitFor([&] { return fs::exists(m_work / kSuccessLogName) || fs::exists(m_work / kErrorLogName); }, 30s));
    ASSERT_FALSE(fs::exists(m_work / kErrorLogName)) << ReadFile(m_work / kErrorLogName);
    m_children = ReadPids(ChildPidFileOf(Folder()));
    ASSERT_EQ(m_children.size(), 1u);
  }

  void TearDown() override {
    for (pid_t pid : ReadPids(ChildPidFileOf(Folder()))) ::kill(pid, SIGKILL);
    m_server.reset();
    TempDirTest::TearDown();
  }

  std::string Folder() const { return m_folder.string(); }

  fs::path m_folder, m_work;
  int m_port = 0;
  std::unique_ptr<ChildProcess> m_server;
  std::vector<pid_t> m_children;
};

}  // namespace zelko::test
