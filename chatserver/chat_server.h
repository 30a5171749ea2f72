// The chat server: three TCP ports (2062 to 2064 unless told otherwise), each a
// room of its own. Every line that a client sends goes to every other client
// connected to the same port; nothing is stored.
//
// One thread runs everything: Listen() and then Run(), which serves until the
// stop descriptor becomes readable. A client that cannot be read or written,
// or that falls too far behind in reading, is dropped; the server goes on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/listen_socket.h"

namespace zelko::chat {

inline constexpr int kDefaultBasePort = 2062;
inline constexpr int kPortCount = 3;
// Name of the environment variable that moves the three ports (tests).
inline constexpr const char* kPortVariable = "ZELKOCHAT_PORT";
// A line longer than this is relayed in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 4096;
// A client with more unsent bytes than this is dropped.
inline constexpr std::size_t kMaxPendingBytes = 1 << 20;

// The base port from the value of kPortVariable: unset or empty gives the
// default, a decimal from 1 to 65535 - kPortCount + 1 gives itself. Anything
// else gives nothing, with *error saying why in one line (not a number, or
// the last of the three ports does not fit).
std::optional<int> ParseBasePort(const char* value, std::string* error);

// Cuts complete lines (each with its line feed) off the front of `pending`,
// and a piece of kMaxLineBytes when no line feed comes that soon.
std::vector<std::string> TakeLines(std::string& pending);

class ChatServer {
 public:
  // Binds base, base+1 and base+2 on all addresses; false with *error when
  // any of them cannot be had.
  bool Listen(int basePort, std::string* error);
  // Serves until `stopFd` becomes readable (true) or polling fails (false).
  bool Run(int stopFd);

 private:
  struct Client {
    UniqueFd socket;
    int room = 0;
    std::string input;
    std::string output;
    bool dropped = false;
  };

  void AcceptClients(int room);
  void ReadFrom(Client& client);
  void Relay(const Client& from, const std::string& line);
  void Flush(Client& client);
  void RemoveDropped();

  std::vector<UniqueFd> m_listeners;
  std::vector<Client> m_clients;
};

}  // namespace zelko::chat
