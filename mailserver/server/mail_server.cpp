// Start-up, listener thread and stop.
#include "mailserver/server/mail_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "common/local_address.h"
#include "mailserver/context/host_identity.h"
#include "mailserver/context/mail_context.h"
#include "mailserver/server/sender_thread.h"
#include "mailserver/spool/spool_files.h"
#include "platform/clock.h"

namespace zelko::mail {
namespace {

void SetOption(int fd, int option) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
}

std::string CurrentFolder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::unique_ptr<SmtpConnection> NewConnection(int fd, const sockaddr_in& peer) {
  UniqueFd socket(fd);
  std::unique_ptr<SmtpConnection> connection(new (std::nothrow) SmtpConnection);
  if (!connection) return nullptr;  // the socket closes here
  connection->socket = std::move(socket);
  connection->peerAddress = peer;
  connection->peerAddressText = FormatIPv4(peer.sin_addr.s_addr);
  return connection;
}

}  // namespace

UniqueFd OpenListenSocket(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  SetOption(fd.get(), SO_DEBUG);  // needs CAP_NET_ADMIN; a refusal changes nothing
  SetOption(fd.get(), SO_REUSEADDR);
  SetOption(fd.get(), SO_KEEPALIVE);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

int PortFromEnvironment() {
  const char* text = std::getenv(kPortVariable);
  if (text == nullptr || *text == '\0') return kDefaultPort;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return kDefaultPort;
  return static_cast<int>(port);
}

std::string PortErrorMessage() { return std::string(kErrorCaption) + ": " + kPortInUseText; }

std::string StartFolderErrorMessage() { return std::string(kErrorCaption) + ": " + kStartFolderUnreadableText; }

MailServer::MailServer(ServerOptions options) : m_options(std::move(options)) {
  m_options.connection.registry = m_registry;
}

MailServer::~MailServer() { Stop(); }

StartResult MailServer::Start() {
  if (ProbePort(m_options.port)) return StartResult::PortInUse;
  // Without a start folder the spool paths would land in the root folder.
  std::string startFolder = m_options.startFolder.empty() ? CurrentFolder() : m_options.startFolder;
  if (startFolder.empty()) return StartResult::StartFolderUnreadable;
  MailValues& values = Values();
  SetFolders(startFolder);
  // A folder that cannot be made shows up later, when something is written.
  MakeFolders(values.receiveFolder);
  MakeFolders(values.sendFolder);
  MakeFolders(values.thirdSpoolFolder);
  values.dnsQueryCounter = 1;
  m_listener = std::thread([this] { ListenerThread(); });
  m_sender = std::thread([this] { m_options.sender(m_senderStop); });
  return StartResult::Started;
}

StartResult MailServer::WaitUntilReady() {
  if (!m_listener.joinable()) return StartResult::ListenFailed;
  return m_ready.get() ? StartResult::Started : StartResult::ListenFailed;
}

void MailServer::ListenerThread() {
  Values().maxMessageSize = kMaxMessageSize;
  m_listenSocket = OpenListenSocket(m_options.port);
  if (!m_listenSocket.valid()) {
    m_readyPromise.set_value(false);
    return;
  }
  DiscoverHostName();
  if (::listen(m_listenSocket.get(), kListenBacklog) != 0) {
    m_listenSocket.Reset();
    m_readyPromise.set_value(false);
    return;
  }
  m_boundPort = BoundPort(m_listenSocket.get());
  m_listenFd = m_listenSocket.get();
  m_readyPromise.set_value(true);
  // A stop that came before the descriptor was published finds it here.
  if (m_stopping) return;
  AcceptLoop();
}

void MailServer::AcceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(m_listenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (m_stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    CurrentClock().Sleep(kAcceptWait);
    if (fd < 0) continue;  // also paces a listener that is out of descriptors
    if (m_stopping) {
      ::close(fd);
      return;
    }
    if (auto connection = NewConnection(fd, peer)) StartConnection(std::move(connection), m_options.connection);
  }
}

bool MailServer::Stop(std::chrono::milliseconds wait) {
  if (m_stopping.exchange(true)) return true;
  m_senderStop.Request();
  if (int fd = m_listenFd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the pending accept
  if (m_listener.joinable()) m_listener.join();
  if (m_sender.joinable()) m_sender.join();
  m_listenSocket.Reset();
  m_registry->StopAll();
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    ConnectionCounts counts = CurrentConnectionCounts();
    if (counts.connectionThreads == 0 && counts.watchdogs == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zelko::mail
