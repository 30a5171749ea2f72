// The chat server: three TCP ports (2062 to 2064 unless told otherwise), each a
// room of its own. Every line that a client sends goes to every other client
// connected to the same port; nothing is stored.
//
// One thread runs everything: Listen() and then Run(), which serves until the
// stop descriptor becomes readable. A client that cannot be read or written,
// or that falls too far behind in reading, is dropped; the server goes on.
// Memory is bounded: a client's partial line is relayed in pieces of
// kMaxLineBytes, its unsent bytes are capped at kMaxPendingBytes, and the
// unsent bytes of all clients together at kMaxQueuedBytes: past that the
// slowest readers (those whose unsent bytes have waited longest) are dropped
// first.
// Running out of descriptors pauses accepting until a client leaves (or
// kAcceptRetry passes) instead of polling the listeners in a busy loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/chat_port.h"
#include "platform/listen_socket.h"

namespace zelko::chat {

inline constexpr int kDefaultBasePort = kDefaultChatPort;
inline constexpr int kPortCount = kChatPortCount;
// Name of the environment variable that moves the three ports (tests).
inline constexpr const char* kPortVariable = kChatPortVariable;
// A line longer than this is relayed in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 4096;
// A client with more unsent bytes than this is dropped.
inline constexpr std::size_t kMaxPendingBytes = 1 << 20;
// The unsent bytes of all clients together.
inline constexpr std::size_t kMaxQueuedBytes = 64 << 20;
// The kernel's send buffer of each client socket.
inline constexpr std::size_t kSocketSendBuffer = 64 << 10;
// How long accepting pauses after the process ran out of descriptors.
inline constexpr int kAcceptRetryMs = 1000;

// Cuts complete lines (each with its line feed) off the front of `pending`,
// and a piece of kMaxLineBytes when no line feed comes that soon.
std::vector<std::string> TakeLines(std::string& pending);

class ChatServer {
 public:
  explicit ChatServer(std::size_t maxQueuedBytes = kMaxQueuedBytes) : m_maxQueuedBytes(maxQueuedBytes) {}
  // Binds base, base+1 and base+2 on all addresses; false with *error when
  // any of them cannot be had.
  bool Listen(int basePort, std::string* error);
  // Serves until `stopFd` becomes readable (true) or polling fails (false).
  bool Run(int stopFd);
  // The memory that the unsent bytes of all clients take now.
  std::size_t QueuedBytes() const { return m_queuedBytes; }

 private:
  struct Client {
    UniqueFd socket;
    int room = 0;
    std::string input;
    std::string output;
    std::size_t accounted = 0;                          // output's capacity as counted in m_queuedBytes
    std::chrono::steady_clock::time_point behindSince;  // output unsent since then
    bool dropped = false;
  };

  void AcceptClients(int room);
  void ReadFrom(Client& client);
  void Relay(const Client& from, const std::string& line);
  void Flush(Client& client);
  void RemoveDropped();
  void Drop(Client& client);
  void Account(Client& client);
  void DropSlowestReaders();

  std::size_t m_maxQueuedBytes;
  std::size_t m_queuedBytes = 0;
  bool m_acceptPaused = false;
  std::vector<UniqueFd> m_listeners;
  std::vector<Client> m_clients;
};

}  // namespace zelko::chat
