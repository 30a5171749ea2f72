// The SMTP data transfer form, read and written in one place: lines end in
// CR LF, a line that begins with "." has it doubled, and the data ends with a
// line holding a single "." (the end-of-data sequence CR LF "." CR LF).
//
// Both directions guard against smuggling: a peer that ends lines at a bare
// LF (or CR) would read LF "." LF as the end of a message and take what
// follows as commands of the same connection.
//   - DataEndScanner reads what a client sends after DATA: the data ends at
//     the first end-of-data sequence of the stream (not only at the end of a
//     receive), and it notes a bare LF or CR before it, so that the server
//     can refuse such a message.
//     The CR LF that ended the DATA command line counts as the start of the
//     data's first line, so a lone "." CR LF is an empty message.
//   - ReceivedLineCounter counts the "Received:" lines of the message's
//     header as the data comes, for the hop limit.
//   - TransferEncoder turns a stored message into what is sent to an
//     exchanger: only CR LF line ends, every line that a bare line end began
//     dot-stuffed (a "." line ended by a bare line end too), and the message
//     ends at its first end-of-data sequence, which is added when the file
//     has none. A file in transfer form passes unchanged.
// Pure state machines over bytes; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko::mail {

inline constexpr std::string_view kEndOfData = "\r\n.\r\n";
inline constexpr std::size_t kEndOfDataLine = 3;  // the "." CR LF of kEndOfData that follows the last line

class DataEndScanner {
 public:
  // Takes the next bytes of the data; returns how many of them belong to the
  // message: all of them, or those up to and including the end-of-data
  // sequence. Bytes after the end are not looked at.
  std::size_t Feed(std::string_view bytes);
  bool AtEnd() const { return m_atEnd; }
  // A LF not after a CR, or a CR not before a LF, came before the end.
  bool SawBareLineEnd() const { return m_bareLineEnd; }

 private:
  std::string m_window = "\r\n";  // the last bytes, at most five: first the DATA line's end
  bool m_atEnd = false;
  bool m_bareLineEnd = false;
  bool m_afterCr = false;
};

// The stuffing dots of the data: lines of the transfer that begin with "."
// (RFC 5321 4.5.2), the final "." line among them. The message is the data
// without them and without the final line end: Count() of them and 2 bytes
// less (RFC 1870 counts the message, not its transfer form).
class StuffingDotCounter {
 public:
  void Feed(std::string_view bytes);
  std::int64_t Count() const { return m_count; }

 private:
  bool m_lineStart = true;  // the data starts after the DATA line's CR LF
  bool m_afterCr = false;
  std::int64_t m_count = 0;
};

// The trace lines that every relay adds (RFC 5321 4.4): lines of the header
// (up to the first empty line) that start with "Received:" in any case.
class ReceivedLineCounter {
 public:
  void Feed(std::string_view bytes);
  int Count() const { return m_count; }

 private:
  static constexpr std::string_view kField = "received:";
  std::string m_lineStart;  // the current line's first bytes, at most kField's size
  bool m_inHeader = true;
  int m_count = 0;
};

class TransferEncoder {
 public:
  // Appends the transfer form of the next bytes of the file to `out`. Once
  // the end-of-data sequence has been written, further bytes are dropped.
  void Feed(std::string_view bytes, std::string& out);
  // After the last bytes: appends what ends the message when the file did
  // not (nothing when it did).
  void Finish(std::string& out);
  bool Ended() const { return m_state == State::Ended; }

 private:
  // A line start is "sent" when a CR LF of the file began it (or it is the
  // file's first line): the client dot-stuffed it. A "made" line start
  // follows a bare line end turned into CR LF: nobody stuffed it.
  enum class State { LineStart, Dot, DotCr, InLine, Cr, Ended };
  void Step(char c, std::string& out);
  void StartLine(bool sent);

  State m_state = State::LineStart;
  bool m_lineSent = true;
};

}  // namespace zelko::mail
