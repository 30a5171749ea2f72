// DNS replies built byte by byte for the resolver's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/dns/mx_message.h"

namespace zelko::mail::test {

inline void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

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

// A reply to an MX query for `domain`: the question echoed, then one MX
// answer per exchange (owner name a pointer to the question).
inline std::string MxReply(std::uint16_t id, std::string_view domain, const std::vector<std::string>& exchanges,
                           std::uint16_t flags = 0x8180) {
  std::string reply;
  PutU16(reply, id);
  PutU16(reply, flags);
  PutU16(reply, 1);
  PutU16(reply, static_cast<std::uint16_t>(exchanges.size()));
  PutU16(reply, 0);
  PutU16(reply, 0);
  reply += EncodeQName(domain);
  PutU16(reply, 15);
  PutU16(reply, 1);
  std::uint16_t preference = 20;
  for (const auto& exchange : exchanges) {
    PutU16(reply, 0xC00C);
    PutU16(reply, 15);
    PutU16(reply, 1);
    reply += std::string("\0\0\x0e\x10", 4);
    PutU16(reply, static_cast<std::uint16_t>(exchange.size() + 2));
    PutU16(reply, preference -= 10);
    reply += exchange;
  }
  return reply;
}

}  // namespace zelko::mail::test
