// The SMTP data transfer form; see smtp_data.h.
#include "mailserver/text/smtp_data.h"

#include <strings.h>

namespace zelko::mail {

std::size_t DataEndScanner::Feed(std::string_view bytes) {
  if (m_atEnd) return 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // A CR is judged by the byte after it. The flag is set before the match test, so it covers
    // every byte up to and including the end sequence.
    if ((m_afterCr && c != '\n') || (!m_afterCr && c == '\n')) m_bareLineEnd = true;
    m_afterCr = c == '\r';
    m_window.push_back(c);
    // Dropping the oldest byte keeps exactly the last five, so the match needs no other state
    // across Feed calls.
    if (m_window.size() > kEndOfData.size()) m_window.erase(0, 1);
    if (m_window == kEndOfData) {
      m_atEnd = true;
      // i + 1 counts the final LF, so the message ends with the whole sequence; the rest of this
      // chunk is not part of it.
      return i + 1;
    }
  }
  return bytes.size();
}

void StuffingDotCounter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    // Only a line begun by CR LF counts; after a bare LF m_lineStart stays false, so a dot there
    // is not counted.
    if (m_lineStart && c == '.') ++m_count;
    m_lineStart = m_afterCr && c == '\n';
    m_afterCr = c == '\r';
  }
}

void ReceivedLineCounter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (!m_inHeader) return;
    if (c == '\n') {
      // An empty line (CR LF, or a bare LF) ends the header.
      if (m_lineStart.empty() || m_lineStart == "\r") m_inHeader = false;
      m_lineStart.clear();
      continue;
    }
    // Once kField's nine bytes are kept, the rest of the line is skipped, so each line is compared
    // and counted at most once.
    if (m_lineStart.size() == kField.size()) continue;
    m_lineStart.push_back(c);
    // The comparison runs once, when the ninth byte arrives; a shorter line never matches.
    if (m_lineStart.size() == kField.size() && ::strncasecmp(m_lineStart.data(), kField.data(), kField.size()) == 0)
      ++m_count;
  }
}

void TransferEncoder::StartLine(bool sent) {
  m_state = State::LineStart;
  m_lineSent = sent;
}

void TransferEncoder::Step(char c, std::string& out) {
  for (;;) {  // a byte that ends a bare line end is looked at again
    switch (m_state) {
      case State::Ended:
        return;
      case State::LineStart:
        if (c == '.') {
          m_state = State::Dot;
          return;
        }
        m_state = State::InLine;
        continue;
      case State::Dot:
        if (c == '\r') {
          m_state = State::DotCr;
          return;
        }
        if (c == '\n') {  // "." ended by a bare LF: a line, not the end
          out += "..\r\n";
          StartLine(false);
          return;
        }
        // A sent line's "." is already the client's stuffing and is copied once; a made line gets
        // a second dot.
        out += m_lineSent ? "." : "..";
        m_state = State::InLine;
        continue;
      case State::DotCr:
        // Only "." CR LF at a sent line start ends the data; at a made line start it is written
        // stuffed and kept as a line.
        if (c == '\n' && m_lineSent) {
          out += ".\r\n";
          m_state = State::Ended;
          return;
        }
        // Otherwise the "." is written as a stuffed line, and the next line counts as sent only
        // when this CR was followed by LF.
        out += "..\r\n";
        StartLine(c == '\n');
        if (c == '\n') return;
        continue;
      case State::InLine:
        if (c == '\r') {
          m_state = State::Cr;
        } else if (c == '\n') {
          out += "\r\n";
          StartLine(false);
        } else {
          out += c;
        }
        return;
      case State::Cr:
        // A CR always becomes CR LF. When the next byte is no LF it is looked at again as the
        // first byte of a made line, so "a\rb" gives "a\r\nb".
        out += "\r\n";
        StartLine(c == '\n');
        if (c == '\n') return;
        continue;
    }
  }
}

void TransferEncoder::Feed(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    if (m_state == State::Ended) return;
    Step(c, out);
  }
}

void TransferEncoder::Finish(std::string& out) {
  switch (m_state) {
    case State::Ended:
      return;
    case State::LineStart:
      // At a line start the last CR LF is already written, so only "." CR LF is added.
      out += ".\r\n";
      break;
    case State::Dot:
    case State::DotCr:
      // A pending "." (or "." and its CR) is written as its own stuffed line before the end.
      out += "..\r\n.\r\n";
      break;
    case State::InLine:
    case State::Cr:
      // Mid-line the whole sequence also supplies the missing CR LF; Cr comes here too, since its
      // pending CR was never written.
      out += kEndOfData;
      break;
  }
  m_state = State::Ended;
}

}  // namespace zelko::mail
