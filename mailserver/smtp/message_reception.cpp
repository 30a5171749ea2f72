// DATA phase: stream the client's bytes into the received file.
#include "mailserver/smtp/message_reception.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "mailserver/context/mail_constants.h"
#include "mailserver/smtp/socket_io.h"
#include "mailserver/text/bounded_text.h"
#include "mailserver/text/smtp_data.h"
#include "mailserver/text/stamps.h"

namespace zelko::mail {
namespace {

// The received file of a failed or refused transaction is never handed to
// routing: it goes at once, so nothing a client sent stays behind in tmp.
void RemoveReceivedFile(SmtpConnection& connection) {
  if (!connection.receivedFile.empty()) ::unlink(connection.receivedFile.c_str());
}

// The client is gone: nothing more can be said on this connection.
DataOutcome LoseClient(SmtpConnection& connection) {
  RemoveReceivedFile(connection);
  connection.recipients.clear();
  connection.connectionLost = true;
  ::shutdown(connection.socket.get(), SHUT_RDWR);
  return DataOutcome::Failed;
}

// What one reception has seen so far.
struct Reception {
  std::FILE* file = nullptr;  // null once nothing more is to be written
  std::int64_t maximum = 0;   // bytes of the message, without the final "." CR LF
  std::int64_t total = 0;     // bytes of the data, with it
  StuffingDotCounter dots;    // never part of the message
  bool writeFailed = false;
  bool tooLarge = false;
  DataEndScanner end;
  ReceivedLineCounter hops;
};

// Receives until the end-of-data sequence, writing into the file while it is
// healthy and the message within the maximum size; past it, writing stops
// and the rest is read and dropped. False when the client was lost.
bool ReceiveData(SmtpConnection& connection, Reception& reception) {
  char buffer[kDataReceiveSize];
  const std::chrono::milliseconds idleLimit = connection.context->limits.idleLimit;
  do {
    ssize_t received = ReceiveFromClient(connection, buffer, sizeof buffer, idleLimit);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return false;
    std::string_view piece(buffer, static_cast<std::size_t>(received));
    piece = piece.substr(0, reception.end.Feed(piece));
    reception.hops.Feed(piece);
    reception.total += static_cast<std::int64_t>(piece.size());
    reception.dots.Feed(piece);
    // The final "." is one of the dots: what is left of it is its CR LF.
    if (reception.total - reception.dots.Count() > reception.maximum + static_cast<std::int64_t>(kEndOfDataLine) - 1)
      reception.tooLarge = true;
    if (reception.tooLarge || reception.writeFailed || reception.file == nullptr) continue;
    if (std::fwrite(piece.data(), 1, piece.size(), reception.file) != piece.size()) reception.writeFailed = true;
  } while (!reception.end.AtEnd());
  return true;
}

// Created new (a name taken, or a link planted under it, fails the open
// instead of being written through), for this user only.
FilePtr OpenReceivedFile(const ReceptionHooks& hooks, const std::string& path) {
  if (hooks.openFile) return hooks.openFile(path);
  auto create = [&path] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
  int fd = create();
  // A receive folder removed meanwhile is made again (0700 under the umask).
  if (fd < 0 && errno == ENOENT && MakeFolders(path.substr(0, path.rfind('/')))) fd = create();
  if (fd < 0) return nullptr;
  FilePtr file(::fdopen(fd, "w+b"));
  if (!file) ::close(fd);
  return file;
}

// What the complete data amounts to; the file is removed for all but
// Received.
DataOutcome Judge(SmtpConnection& connection, const Reception& reception, bool writeFailed) {
  DataOutcome outcome = DataOutcome::Received;
  if (reception.tooLarge)
    outcome = DataOutcome::TooLarge;
  else if (writeFailed)
    outcome = DataOutcome::Failed;
  else if (reception.end.SawBareLineEnd())
    outcome = DataOutcome::BareLineEnd;
  else if (reception.hops.Count() > kMaxHops)
    outcome = DataOutcome::TooManyHops;
  if (outcome != DataOutcome::Received) RemoveReceivedFile(connection);
  return outcome;
}

}  // namespace

DataOutcome ReceiveMessage(SmtpConnection& connection, const ReceptionHooks& hooks) {
  if (!SendToClient(connection, reply::kDataStart)) return LoseClient(connection);

  FilePtr file;
  const MailContext& context = *connection.context;
  if (auto unique = MakeUniqueName(*context.clock)) {
    std::string name = std::to_string(CurrentThreadId()) + *unique;
    connection.receivedFile = context.folders.receive + "/" + name;
    connection.messageId = CopyBounded(name + "@" + context.host.hostName, static_cast<long>(kNameWidth));
    file = OpenReceivedFile(hooks, connection.receivedFile);
  }

  // Without a file the data is still read, so that none of it is taken
  // for a command; the transaction then fails.
  Reception reception;
  reception.file = file.get();
  reception.maximum = context.limits.maxMessageSize;
  reception.writeFailed = !file;
  if (!ReceiveData(connection, reception)) return LoseClient(connection);
  bool writeFailed = reception.writeFailed;
  if (file && std::fflush(file.get()) != 0) writeFailed = true;
  if (file && std::fclose(file.release()) != 0) writeFailed = true;
  DataOutcome outcome = Judge(connection, reception, writeFailed);
  if (outcome == DataOutcome::Received)
    connection.messageSize =
        static_cast<std::int32_t>(std::min<std::int64_t>(reception.total, std::numeric_limits<std::int32_t>::max()));
  return outcome;
}

}  // namespace zelko::mail
