// The serving worker process: libmicrohttpd on the shared socket, bounded per
// connection, ended by signals only; see http_worker.h.
#include "webserver/http_worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/instance_layout.h"
#include "userdb/user_file.h"
#include "webserver/head_watch.h"
#include "webserver/static_files.h"
#include "webserver/status_page.h"

namespace zelko::web {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
  WorkerSettings settings;
  std::string wwwRealPath;  // empty when the instance has no www folder
  HeadWatch heads;
};

// ---- Responses ----------------------------------------------------------------

MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result SendText(MHD_Connection* connection, unsigned status, const std::string& body,
                    const char* type = "text/plain; charset=utf-8", bool close = false) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  return Queue(connection, status, response);
}

MHD_Result SendFile(MHD_Connection* connection, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return SendText(connection, MHD_HTTP_NOT_FOUND, "Not found\n");
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const char* rangeHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  ByteRange range = rangeHeader == nullptr ? ByteRange{} : ParseRange(rangeHeader, size);
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    ::close(fd);
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, ("bytes */" + std::to_string(size)).c_str());
    return Queue(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response);
  }
  bool part = range.kind == ByteRange::Kind::Part;
  std::uint64_t offset = part ? range.offset : 0, length = part ? range.length : size;
  // The response owns the descriptor from here on and closes it.
  MHD_Response* response = MHD_create_response_from_fd_at_offset64(length, fd, offset);
  if (response == nullptr) {
    ::close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeFor(path));
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  if (part) {
    std::string contentRange =
        "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(size);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
  }
  return Queue(connection, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
}

std::string AddressText(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

MHD_Result SendStatusPage(MHD_Connection* connection, const Worker& worker) {
  const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const MHD_ConnectionInfo* socket = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::string localText;
  if (socket != nullptr && ::getsockname(socket->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    localText = AddressText(reinterpret_cast<const sockaddr*>(&local));
  if (client == nullptr || !IsLocalClient(AddressText(client->client_addr), localText))
    return SendText(connection, MHD_HTTP_FORBIDDEN, "The status page is shown on this machine only.\n");
  std::string error;
  auto users = userdb::ListUsers(worker.settings.instanceFolder, &error);
  return SendText(connection, MHD_HTTP_OK,
                  RenderStatusPage(worker.settings.instanceFolder, worker.settings.port, users, error),
                  "text/html; charset=utf-8");
}

// ---- Request heads -------------------------------------------------------------

struct HeadSize {
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char*, size_t valueSize) {
  auto* size = static_cast<HeadSize*>(cls);
  ++size->lines;
  size->bytes += keySize + valueSize + 4;  // ": " and CR LF
  (void)key;
  return MHD_YES;
}

bool HeadTooLarge(MHD_Connection* connection, const char* url) {
  HeadSize size;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, CountHeader, &size);
  size.bytes += std::strlen(url) + 32;  // the request line around the path
  return size.lines > kMaxHeaderLines || size.bytes > kMaxHeadBytes;
}

HeadWatch::Handle* WatchOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<HeadWatch::Handle*>(info->socket_context);
}

// The library calls this once when a head is complete and again when the
// request (which has no body for GET and HEAD) is complete. Refusals go out
// at the first call and close the connection without reading a body; files
// go out at the second, so the connection can stay open for the next request.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t* uploadSize, void** requestContext) {
  static int headSeen;
  auto* worker = static_cast<Worker*>(cls);
  if (*requestContext == nullptr) {
    *requestContext = &headSeen;
    if (HeadWatch::Handle* watch = WatchOf(connection)) worker->heads.HeadArrived(*watch);
    if (HeadTooLarge(connection, url))
      return SendText(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "Request header fields too large\n",
                      "text/plain; charset=utf-8", true);
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      if (response == nullptr) return MHD_NO;
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
      return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) {  // a body on a GET: not read, the connection closes
    return SendText(connection, MHD_HTTP_BAD_REQUEST, "Bad request\n", "text/plain; charset=utf-8", true);
  }
  std::optional<std::string> path = DecodeRequestPath(url);
  if (!path) return SendText(connection, MHD_HTTP_BAD_REQUEST, "Bad request\n", "text/plain; charset=utf-8", true);
  if (*path == kStatusPagePath) return SendStatusPage(connection, *worker);
  std::optional<std::string> file = ResolveInWww(worker->wwwRealPath, *path);
  if (!file) return SendText(connection, MHD_HTTP_NOT_FOUND, "Not found\n");
  return SendFile(connection, *file);
}

// The path stays as sent: DecodeRequestPath decodes it and refuses what the
// library's own decoding would hide (a %00 would cut the path short).
size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

void OnConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto* worker = static_cast<Worker*>(cls);
  // The library keeps a plain pointer per connection: the entry's handle is
  // allocated when the connection starts and freed when it closes.
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    *socketContext = new HeadWatch::Handle(worker->heads.Open(info->connect_fd, Clock::now()));
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext != nullptr) {
    auto* watch = static_cast<HeadWatch::Handle*>(*socketContext);
    worker->heads.Close(*watch);
    delete watch;
    *socketContext = nullptr;
  }
}

void OnRequestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  auto* worker = static_cast<Worker*>(cls);
  if (HeadWatch::Handle* watch = WatchOf(connection)) worker->heads.ResponseDone(*watch, Clock::now());
}

// ---- Process -------------------------------------------------------------------

unsigned ConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  rlim_t room = limit.rlim_cur > 128 ? limit.rlim_cur - 64 : limit.rlim_cur / 2;
  return static_cast<unsigned>(std::min<rlim_t>(room, kMaxConnections));
}

MHD_Daemon* StartDaemon(int listenFd, Worker& worker) {
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC;
  return MHD_start_daemon(flags, 0, nullptr, nullptr, &Answer, &worker, MHD_OPTION_LISTEN_SOCKET,
                          static_cast<MHD_socket>(listenFd), MHD_OPTION_THREAD_POOL_SIZE, kServingThreads,
                          MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleTimeout.count()),
                          MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kMaxHeadBytes + 16 * 1024),
                          MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit(), MHD_OPTION_NOTIFY_CONNECTION, &OnConnection,
                          &worker, MHD_OPTION_NOTIFY_COMPLETED, &OnRequestDone, &worker, MHD_OPTION_UNESCAPE_CALLBACK,
                          &KeepEscapes, nullptr, MHD_OPTION_END);
}

std::string RealPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string result(real);
  std::free(real);
  struct stat st {};
  return ::stat(result.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? result : std::string();
}

sigset_t WorkerSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

timespec ToTimespec(std::chrono::milliseconds wait) {
  return timespec{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
}

// Waits for the end: the signal that ends the worker, SIGUSR1 for a lost main
// process. Between signals the head deadlines are enforced.
int WaitForEnd(const sigset_t& signals, pid_t parent, Worker& worker) {
  const timespec tick = ToTimespec(std::chrono::milliseconds(200));
  for (;;) {
    if (::getppid() != parent) return SIGUSR1;
    int sig = ::sigtimedwait(&signals, nullptr, &tick);
    if (sig > 0) return sig;
    if (errno != EAGAIN && errno != EINTR) return SIGTERM;  // cannot wait for signals: end as if stopped
    worker.heads.ForOverdue(Clock::now(), [](int fd) { ::shutdown(fd, SHUT_RDWR); });
  }
}

void Drain(MHD_Daemon* daemon) {
  auto deadline = Clock::now() + kDrainTime;
  while (Clock::now() < deadline) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (info == nullptr || info->num_connections == 0) return;
    ::usleep(20000);
  }
}

}  // namespace

void RunHttpWorker(int listenFd, pid_t parent, const WorkerSettings& settings, int readyFd) {
  // Without either the worker could not be stopped or would outlive its main
  // process unnoticed: it ends, and the main process reports a failed start.
  // The library's threads inherit the mask, so signals reach this thread only.
  sigset_t signals = WorkerSignals();
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0) ::_exit(1);

  // Lives until the process ends with _exit below.
  Worker worker{settings, RealPathOf(WwwFolderOf(settings.instanceFolder)), {}};
  MHD_Daemon* daemon = ::getppid() == parent ? StartDaemon(listenFd, worker) : nullptr;
  if (daemon == nullptr) ::_exit(1);
  char ready = 'r';
  [[maybe_unused]] ssize_t n = ::write(readyFd, &ready, 1);
  ::close(readyFd);

  int sig = WaitForEnd(signals, parent, worker);
  // No new connections from here on; the socket is ours to close.
  MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  if (sig == SIGUSR1) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    timespec linger = ToTimespec(kOrphanLinger);
    ::sigtimedwait(&stop, nullptr, &linger);
  } else {
    Drain(daemon);
  }
  MHD_stop_daemon(daemon);
  ::_exit(0);
}

}  // namespace zelko::web
