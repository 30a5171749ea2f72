// The fixture of the delivery tests: a spool in a temporary folder, a
// manual clock, a resolver table, and an exchanger on the loopback address
// that answers each command with the next reply of its script.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "mailserver/delivery/delivery_mail.h"
#include "mailserver/delivery/outbound_spool.h"
#include "mailserver/queue/retry_schedule.h"
#include "mailserver/queue/return_mail.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "platform/resolver.h"
#include "platform/unique_fd.h"
#include "tests/support/local_date.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail::delivery_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::WriteFile;

inline const std::string kMessage = "From: alice@zelko.test\r\nTo: bob@remote.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";

// Accepts one connection and answers each command with the next reply of
// its script; "" closes the connection at that point. Keeps what arrived.
// A reply that holds kSplit goes out in two segments, the second a moment
// after the first; one that begins with kReadAhead and a digit N is sent
// only once N further commands have come (a pipelining client's).
// With several scripts, one connection after another gets the next one;
// `beforeSession` runs after each accept, before the greeting.
inline constexpr char kSplit = '\x01';
inline constexpr char kReadAhead = '\x02';

class ScriptedExchanger {
 public:
  using Script = std::vector<std::string>;
  explicit ScriptedExchanger(Script script) : ScriptedExchanger(std::vector<Script>{std::move(script)}, nullptr) {}
  ScriptedExchanger(std::vector<Script> sessions, std::function<void(std::size_t)> beforeSession)
      : m_listener("127.0.0.1"), m_thread([this, sessions, beforeSession] {
          for (std::size_t i = 0; i < sessions.size(); ++i) {
            UniqueFd peer(::accept(m_listener.fd(), nullptr, nullptr));
            if (!peer.valid()) return;
            if (beforeSession) beforeSession(i);
            Serve(peer.get(), sessions[i]);
          }
        }) {}
  ~ScriptedExchanger() {
    ::shutdown(m_listener.fd(), SHUT_RDWR);
    m_thread.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(m_listener.port()); }
  const std::string& Received() {
    m_thread.join();
    m_thread = std::thread([] {});
    return m_received;
  }

 private:
  void Serve(int peer, const Script& script) {
    int on = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (std::size_t i = 0; i < script.size(); ++i) {
      std::string_view reply = script[i];
      if (reply.empty()) return;
      if (reply.size() >= 2 && reply[0] == kReadAhead) {
        for (int more = reply[1] - '0'; more > 0; --more)
          if (!ReadCommand(peer)) return;
        reply.remove_prefix(2);
      }
      std::size_t split = reply.find(kSplit);
      if (split != std::string_view::npos) {
        if (::send(peer, reply.data(), split, MSG_NOSIGNAL) < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a segment of its own
        reply.remove_prefix(split + 1);
      }
      if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      if (i + 1 < script.size() && !ReadCommand(peer)) return;
    }
  }
  // Reads up to a line end, or a whole message up to its end marker.
  bool ReadCommand(int fd) {
    std::size_t start = m_received.size();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      m_received += c;
      std::string_view got(m_received);
      got.remove_prefix(start);
      bool inData = m_inData;
      if (!inData && got.ends_with("\r\n")) {
        m_inData = got == "DATA\r\n";
        return true;
      }
      if (inData && got.ends_with("\r\n.\r\n")) {
        m_inData = false;
        return true;
      }
    }
    return false;
  }

  test::TcpListener m_listener;
  std::string m_received;
  bool m_inData = false;
  std::thread m_thread;
};

// The moment a "%d%02d%02d%d%02d%02d%02d" stamp names, in local time.
inline std::time_t StampTime(const std::string& stamp) {
  auto field = [&](size_t at, size_t length) { return std::stoi(stamp.substr(at, length)); };
  return test::LocalTimestamp(field(0, 4), field(4, 2), field(6, 2), field(9, 2), field(11, 2), field(13, 2));
}

inline std::vector<std::string> Listed(const fs::path& folder, const std::string& extension) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == extension) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DeliveryFixture : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_spool = temp() / "s_spool";
    fs::create_directories(m_spool);
    m_clock.Set(952240089);
    m_resolver.Add("mx.remote.test", HostEntry{"mx.remote.test", {inet_addr("127.0.0.1")}});
  }
  // The file system's clock as the scanner reads it: real, plus the steps
  // that the test has taken instead of waiting.
  std::int64_t FileTimeNow() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec + m_fileTimeAhead.load();
  }
  // Every change of the folder so far now lies beyond its time's grain
  // (two seconds), so the scanner may take the folder as quiet.
  void LaterThanTheFolderTimesGrain() { m_fileTimeAhead += 3'000'000'000LL; }
  std::atomic<std::int64_t> m_fileTimeAhead{0};
  // A queued message to `rcpt` with its retry file and empty log.
  TryRecord Queue(const std::string& rcpt, std::int32_t tryCount = 0, const std::string& body = kMessage,
                  const std::string& name = "200003052070809123") {
    TryRecord record{tryCount, *NowStamp(m_clock), "alice@zelko.test", rcpt, "", (m_spool / name).string()};
    WriteFile(record.file, body);
    EXPECT_TRUE(WriteTryFile(record));
    return record;
  }
  DeliverySettings Settings(std::uint16_t port) {
    DeliverySettings settings;
    settings.hostName = "mail.zelko.test";
    settings.sendFolder = m_spool.string();
    settings.lookupMx = [](std::string_view domain) {
      return domain == "remote.test" ? Exchangers::Of({"mx.remote.test"}) : Exchangers::None();
    };
    settings.smtpPort = port;
    settings.timeouts = {2s, 5s};
    settings.clock = &m_clock;
    return settings;
  }
  std::string Log(const TryRecord& record) { return ReadFile(record.file + ".log"); }

  fs::path m_spool;
  ManualClock m_clock;
  StaticResolver m_resolver;
  ScopedResolver m_useResolver{m_resolver};
  AttemptControl m_control;
};

inline const std::vector<std::string> kAccepting = {
    "220 sink.test ESMTP\r\n", "250 sink.test\r\n",    "250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n",
    "354 go on\r\n",           "250 2.0.0 queued\r\n", "221 Bye\r\n"};

// Every file of the spool, by path, with its bytes.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "(folder)";
  return files;
}

}  // namespace zelko::mail::delivery_test
