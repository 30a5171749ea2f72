// DNS query builder and MX reply reader; see mx_message.h.
#include "mailserver/dns/mx_message.h"

#include <algorithm>
#include <array>

namespace zelko::mail {
namespace {

constexpr std::uint16_t kFlagsRecursionDesired = 0x0100;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kDecodeLimit = 258;
constexpr std::size_t kMaxDottedQuad = 19;

// Network byte order: the high byte goes first, so 0x0100 is written as the bytes 01 00.
void AppendU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

std::optional<std::string> Limited(std::string name) {
  if (name.size() > kHostTextWidth) return std::nullopt;
  return name;
}

}  // namespace

bool IsDottedQuad(std::string_view text) {
  if (text.size() > kMaxDottedQuad) return false;
  int dots = 0;
  // Reset at each dot, so an empty field stays 0; it is checked after every digit, so it never
  // grows past 2559.
  unsigned long field = 0;
  for (char c : text) {
    if (c == '.') {
      if (++dots > 3) return false;
      field = 0;
    } else if (c >= '0' && c <= '9') {
      field = field * 10 + static_cast<unsigned long>(c - '0');
      if (field > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3;
}

// Example: "ab.." gives 2 a b 0, since the last label's length byte already ends the name. ""
// gives a single zero byte.
std::string EncodeQName(std::string_view domain) {
  std::string out;
  bool lastLengthZero = false;
  std::size_t at = 0;
  while (at < domain.size()) {
    std::size_t end = domain.find('.', at);
    if (end == std::string_view::npos) end = domain.size();
    std::size_t length = end - at;
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(domain.substr(at, length));
    lastLengthZero = length == 0;
    // A "." at the very end takes `at` to the end without adding an empty label, so "ab.cd."
    // encodes like "ab.cd".
    at = end < domain.size() ? end + 1 : end;
  }
  if (!lastLengthZero) out.push_back('\0');
  return out;
}

std::string BuildMxQuery(std::uint16_t id, std::string_view domain) {
  std::string query;
  AppendU16(query, id);
  AppendU16(query, kFlagsRecursionDesired);
  for (std::uint16_t count : {1, 0, 0, 0}) AppendU16(query, count);
  query.append(EncodeQName(domain));
  AppendU16(query, kTypeMx);
  AppendU16(query, kClassIn);
  return query;
}

std::optional<std::uint16_t> MessageId(std::string_view datagram) {
  if (datagram.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(datagram[0]) << 8 |
                                    static_cast<unsigned char>(datagram[1]));
}

std::optional<ExchangeName> ReadMxReply(std::string_view reply, std::size_t qnameLength) {
  // qnameLength counts the final zero byte. For "ab.cd", qnameLength is 7 and E is 6.
  std::size_t e = qnameLength == 0 ? 0 : qnameLength - 1;
  if (e + 32 >= 259) return std::nullopt;
  // Zero-filled, so bytes past the end of a short reply read as zero and end the name.
  std::array<unsigned char, kDnsReplySize> buffer{};
  for (std::size_t i = 0; i < reply.size() && i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(reply[i]);

  ExchangeName exchange;
  // The 12-byte header, E+1 name bytes and 4 bytes of QTYPE/QCLASS bring us to E+17. The answer's
  // 2-byte pointer, TYPE, CLASS, 4-byte TTL and RDLENGTH add 12, and the 2-byte preference adds 2
  // more, giving E+31.
  std::size_t at = e + 31;
  while (at < kDecodeLimit) {
    unsigned length = buffer[at];
    // A length byte of 0x80 or more, such as a compression pointer's 0xC0, ends the name unread.
    if (length == 0 || length >= 0x80) break;
    std::size_t next = at + 1 + length;
    for (std::size_t i = at + 1; i < next && i < kDecodeLimit; ++i)
      exchange.name.push_back(static_cast<char>(buffer[i]));
    // A "." is written only when more than a zero byte follows. A pointer after a label therefore
    // leaves N ending in ".".
    if (next >= kDecodeLimit || buffer[next] == 0) break;
    exchange.name.push_back('.');
    ++exchange.dots;
    at = next;
  }
  // The name is a text: it ends at a zero byte inside a label (as in a
  // reply cut short, whose missing bytes read as zero).
  exchange.name.resize(std::min(exchange.name.size(), exchange.name.find('\0')));
  return exchange;
}

std::optional<std::string> ChooseExchanger(const ExchangeName& exchange, std::string_view domain,
                                           const std::function<bool(const std::string&)>& resolves) {
  if (exchange.name.empty()) return std::string();
  if (resolves(exchange.name)) return Limited(exchange.name);
  // N usually ends in "." here, so "mx." with "example.org" becomes "mx.example.org".
  std::string c2 = exchange.name + std::string(domain);
  if (resolves(c2)) return Limited(c2);
  std::size_t dot = domain.find('.');
  if (exchange.dots > 1 && dot != std::string_view::npos) {
    std::string c3 = exchange.name + std::string(domain.substr(dot + 1));
    if (resolves(c3)) return Limited(c3);
    return std::nullopt;
  }
  return Limited(c2);
}

}  // namespace zelko::mail
