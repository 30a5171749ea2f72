// zelkochat: the chat server program. SIGTERM or SIGINT is the stop request:
// the listeners close and the program ends with 0 (1 if polling fails). A port that cannot be had
// ends it at once with 1, a bad ZELKOCHAT_PORT with 2 (one line on stderr).
#include <sys/signalfd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "chatserver/chat_server.h"

int main() {
  using namespace zelko::chat;
  std::optional<int> basePort = ParseBasePort(std::getenv(kPortVariable));
  if (!basePort) {
    std::fprintf(stderr, "zelkochat: %s must be a port number\n", kPortVariable);
    return 2;
  }
  // The signals are taken through a descriptor, so the poll loop sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  zelko::UniqueFd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!stop.valid()) {
    std::perror("zelkochat: signalfd");
    return 1;
  }
  ChatServer server;
  std::string error;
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
