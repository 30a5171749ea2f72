// IpAddress: a client's address of either family, as the checks of received
// mail read it (SPF's ip4/ip6/a/mx, the blocklists' reversed names, the
// Authentication-Results field). One reading of the text the listener wrote
// for the peer ("192.0.2.1", "2001:db8::1", with or without "IPv6:").
// Pure values; no I/O.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

struct IpAddress {
  bool v6 = false;
  // Network byte order: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<unsigned char, 16> bytes{};

  static IpAddress V4(std::uint32_t networkOrder);
  static IpAddress V6(const std::array<unsigned char, 16>& bytes);

  // The prefix bits of the family (32 or 128).
  int Bits() const { return v6 ? 128 : 32; }
  // Whether the first `length` bits equal those of `other` (same family only).
  bool SharesPrefix(const IpAddress& other, int length) const;
  // "192.0.2.1", "2001:db8::1".
  std::string Text() const;
  // The reversed form DNS uses, without the zone: "1.2.0.192" for
  // 192.0.2.1; for IPv6 the 32 nibbles, lowest first, dot-separated.
  std::string ReversedLabels() const;

  auto operator<=>(const IpAddress&) const = default;
};

// The peer's text as the listener writes it; an IPv4-mapped IPv6 address
// ("::ffff:192.0.2.1") is read as the IPv4 address it carries.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

}  // namespace zelko::mail
