// DNS messages built byte by byte for the resolver's tests: names written
// as BIND, NSD and unbound write them, with compression pointers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::mail::test {

inline void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

inline constexpr std::uint16_t kQuestionOffset = 12;  // where the question's name starts

// Labels, then either a zero byte or a compression pointer to `pointer`.
inline std::string Labels(const std::vector<std::string>& labels, int pointer = -1) {
  std::string out;
  for (const auto& label : labels) {
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  if (pointer < 0)
    out.push_back('\0');
  else
    PutU16(out, static_cast<std::uint16_t>(0xC000 | pointer));
  return out;
}

// "a.b" as labels ending in the zero byte.
inline std::string Name(std::string_view dotted) {
  std::vector<std::string> labels;
  for (std::size_t at = 0; at < dotted.size();) {
    std::size_t dot = dotted.find('.', at);
    if (dot == std::string_view::npos) dot = dotted.size();
    labels.emplace_back(dotted.substr(at, dot - at));
    at = dot + 1;
  }
  return Labels(labels);
}

// The offset in a reply of the name that follows the first `skip` labels
// of the question (for a pointer into the question's parent domain).
inline std::uint16_t SuffixOffset(std::string_view domain, int skip) {
  std::uint16_t offset = kQuestionOffset;
  std::size_t at = 0;
  for (int i = 0; i < skip; ++i) {
    std::size_t dot = domain.find('.', at);
    offset = static_cast<std::uint16_t>(offset + 1 + (dot - at));
    at = dot + 1;
  }
  return offset;
}

struct MxData {
  std::uint16_t preference;
  std::string exchange;  // as it goes on the wire (Labels)
};

// A reply to an MX query for `domain` with identifier `id`: the question
// echoed, then one MX answer per record (owner name a pointer to the
// question). Flags 0x8180: a response, recursion desired and available,
// NOERROR; 0x8183 is NXDOMAIN, 0x8182 SERVFAIL, 0x8380 truncated.
inline std::string MxReply(std::uint16_t id, std::string_view domain, const std::vector<MxData>& records,
                           std::uint16_t flags = 0x8180) {
  std::string reply;
  PutU16(reply, id);
  PutU16(reply, flags);
  PutU16(reply, 1);
  PutU16(reply, static_cast<std::uint16_t>(records.size()));
  PutU16(reply, 0);
  PutU16(reply, 0);
  reply += Name(domain);
  PutU16(reply, 15);
  PutU16(reply, 1);
  for (const auto& record : records) {
    PutU16(reply, 0xC000 | kQuestionOffset);
    PutU16(reply, 15);
    PutU16(reply, 1);
    reply += std::string("\0\0\x0e\x10", 4);
    PutU16(reply, static_cast<std::uint16_t>(record.exchange.size() + 2));
    PutU16(reply, record.preference);
    reply += record.exchange;
  }
  return reply;
}

// The identifier of a query (its first two bytes).
inline std::uint16_t QueryId(std::string_view query) {
  if (query.size() < 2) return 0;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(query[0]) << 8) | static_cast<unsigned char>(query[1]));
}

}  // namespace zelko::mail::test
