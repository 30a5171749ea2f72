// zelkochat: the chat server program. SIGTERM or SIGINT is the stop request:
// the listeners close and the program ends with 0. A bad ZELKOCHAT_PORT, a
// port that cannot be had or a failure of the signal set-up or of polling
// ends it with 1 and one line on stderr.
#include <pthread.h>
#include <sys/signalfd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chatserver/chat_server.h"

int main() {
  using namespace zelko::chat;
  std::string error;
  std::optional<int> basePort = zelko::ParseChatBasePort(std::getenv(kPortVariable), &error);
  if (!basePort) {
    std::fprintf(stderr, "zelkochat: %s\n", error.c_str());
    return 1;
  }
  // The signals are taken through a descriptor, so the poll loop sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::fprintf(stderr, "zelkochat: cannot block the stop signals\n");
    return 1;
  }
  zelko::UniqueFd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!stop.valid()) {
    std::perror("zelkochat: signalfd");
    return 1;
  }
  ChatServer server;
  if (!server.Listen(*basePort, &error)) {
    std::fprintf(stderr, "zelkochat: %s\n", error.c_str());
    return 1;
  }
  if (!server.Run(stop.get())) {
    std::perror("zelkochat: poll");
    return 1;
  }
  return 0;
}
