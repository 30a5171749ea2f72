// DATA phase: stream the client's bytes into the received file.
#include "mailserver/smtp/message_reception.h"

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

// The client is gone: nothing more can be said on this connection.
DataOutcome LoseClient(SmtpConnection& connection) {
  connection.recipients.clear();
  connection.connectionLost = true;
  ::shutdown(connection.socket.get(), SHUT_RDWR);
  return DataOutcome::Failed;
}

// Receives until the end-of-data sequence, writing into `file` while it is
// healthy. Returns the bytes taken, or -1 when the client was lost.
std::int64_t ReceiveData(SmtpConnection& connection, std::FILE* file, bool& writeFailed, DataEndScanner& scanner) {
  std::int64_t total = 0;
  char buffer[kDataReceiveSize];
  const std::chrono::milliseconds idleLimit = connection.context->limits.idleLimit;
  do {
    ssize_t received = ReceiveWithin(connection.socket.get(), buffer, sizeof buffer, idleLimit);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return -1;
    std::string_view piece(buffer, static_cast<std::size_t>(received));
    piece = piece.substr(0, scanner.Feed(piece));
    if (file != nullptr && !writeFailed && std::fwrite(piece.data(), 1, piece.size(), file) != piece.size())
      writeFailed = true;
    total += static_cast<std::int64_t>(piece.size());
  } while (!scanner.AtEnd());
  return total;
}

FilePtr OpenReceivedFile(const ReceptionHooks& hooks, const std::string& path) {
  if (hooks.openFile) return hooks.openFile(path);
  return OpenFile(path, "w+b");
}

}  // namespace

DataOutcome ReceiveMessage(SmtpConnection& connection, const ReceptionHooks& hooks) {
  if (!SendAll(connection.socket.get(), reply::kDataStart)) return LoseClient(connection);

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
  bool writeFailed = !file;
  DataEndScanner scanner;
  std::int64_t total = ReceiveData(connection, file.get(), writeFailed, scanner);
  if (total < 0) return LoseClient(connection);
  if (file && std::fflush(file.get()) != 0) writeFailed = true;
  if (file && std::fclose(file.release()) != 0) writeFailed = true;
  if (writeFailed) return DataOutcome::Failed;
  if (scanner.SawBareLineEnd()) {
    ::unlink(connection.receivedFile.c_str());
    return DataOutcome::Refused;
  }
  connection.messageSize =
      static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  return DataOutcome::Received;
}

}  // namespace zelko::mail
