// Byte-by-byte line reader over a buffered file; the text grows from 256
// bytes by doubling and keeps its size for the next line.
#include "mailserver/text/line_buffer.h"

#include <new>

namespace zelko::mail {
namespace {

constexpr std::size_t kFirstCapacity = 256;
constexpr int kEndOfTransmission = 0x04;

}  // namespace

std::unique_ptr<LineBuffer> NewLineBuffer() { return std::unique_ptr<LineBuffer>(new (std::nothrow) LineBuffer); }

bool LineBuffer::MakeRoom() {
  // m_capacity keeps the size reserved so far; room is added only once the text has reached it,
  // doubling 256, 512, 1024 and so on.
  if (m_text.size() < m_capacity) return true;
  std::size_t wanted = (m_capacity == 0) ? kFirstCapacity : m_capacity * 2;
  try {
    m_text.reserve(wanted);
  } catch (const std::bad_alloc&) {
    Release();
    return false;
  }
  m_capacity = wanted;
  return true;
}

void LineBuffer::Release() {
  std::string().swap(m_text);
  m_capacity = 0;
}

std::optional<std::string_view> ReadLine(LineBuffer& buffer, std::FILE* file) {
  if (file == nullptr) {
    buffer.Release();
    return std::nullopt;
  }
  // Clearing keeps the reserved memory, so a long line's capacity carries over to the lines after
  // it.
  buffer.m_text.clear();
  for (;;) {
    if (!buffer.MakeRoom()) return std::nullopt;
    int byte = std::fgetc(file);
    // The byte after a CR is taken in its place whatever it is, so CR LF reads as a single LF.
    if (byte == '\r') byte = std::fgetc(file);
    if (byte == '\n' || byte == kEndOfTransmission) return std::string_view(buffer.m_text);
    if (byte == EOF) {
      // An empty text at EOF is no line at all; a last line without LF is still returned.
      if (buffer.m_text.empty()) return std::nullopt;
      return std::string_view(buffer.m_text);
    }
    buffer.m_text.push_back(static_cast<char>(byte));
  }
}

}  // namespace zelko::mail
