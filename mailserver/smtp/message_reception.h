// ReceiveMessage: the DATA phase of a transaction. Sends the 354 reply,
// names the received file "<receive folder>/<thread id><unique name>" and
// writes every byte the client sends into it, up to and including the first
// end-of-data sequence CR LF "." CR LF, which is found even when it arrives
// split over several receives. Bytes that the client sent after it in the
// same receive are dropped: the server offers no pipelining, and a second
// message smuggled behind the first is never taken.
//
// The CR LF that ended the DATA command line starts the data: a lone "."
// CR LF is an empty message, complete at once.
//
// Refused once its end has come (its file removed, the rest of the data read
// and dropped): a message that holds a bare LF or a bare CR (a peer that ends
// lines at a bare LF would read LF "." LF in it as an end of data); one of
// more than the context's maximum size (the message: without the final "."
// CR LF and without the dots that stuff lines beginning with "."; writing
// stops at the limit, so a stranger cannot fill the disk); one with more
// than kMaxHops "Received:" lines in its header (a mail loop).
//
// The path of the received file is used whole: when the system refuses it
// (too long), the reception fails and nothing is written under another name.
//
// A client that sends nothing for the context's idle limit is taken as lost.
//
// Runs on the connection's thread. Results: Received when the message is
// complete in its closed file; BareLineEnd, TooLarge or TooManyHops for a
// refused message; Failed when the client is lost (the connection record is
// marked lost, its recipients freed and its socket shut down) or when no
// file could be named, opened or written; in the last cases the rest of the
// data is still read and dropped up to the end-of-data sequence, so no part
// of the message is ever taken as a command. Whatever the result but
// Received, the received file is removed: only routing consumes one.
#pragma once

#include <functional>
#include <string>

#include "mailserver/smtp/smtp_connection.h"
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/spool/spool_files.h"

namespace zelko::mail {

struct ReceptionHooks {
  // Opens the received file; when empty, creates it new (O_EXCL, no link
  // followed, mode 0600) in "w+b".
  std::function<FilePtr(const std::string& path)> openFile;
};

DataOutcome ReceiveMessage(SmtpConnection& connection, const ReceptionHooks& hooks = {});

// The data phase of the server: ReceiveMessage on the connection's socket.
class SocketDataPhase final : public DataPhase {
 public:
  explicit SocketDataPhase(ReceptionHooks hooks = {}) : m_hooks(std::move(hooks)) {}
  DataOutcome Receive(SmtpConnection& connection) override { return ReceiveMessage(connection, m_hooks); }

 private:
  ReceptionHooks m_hooks;
};

}  // namespace zelko::mail
