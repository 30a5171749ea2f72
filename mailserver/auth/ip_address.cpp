// Client addresses of both families; see ip_address.h.
#include "mailserver/auth/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace zelko::mail {

IpAddress IpAddress::V4(std::uint32_t networkOrder) {
  IpAddress address;
  std::memcpy(address.bytes.data(), &networkOrder, 4);
  return address;
}

IpAddress IpAddress::V6(const std::array<unsigned char, 16>& bytes) {
  IpAddress address;
  address.v6 = true;
  address.bytes = bytes;
  return address;
}

bool IpAddress::SharesPrefix(const IpAddress& other, int length) const {
  // A different family, or a length outside 0 to Bits(), never matches. Whole bytes are compared
  // first, then the top bits of the next byte: for length 20, whole is 2 and rest is 4, so the
  // mask is 0xf0 on the third byte. Length 0 compares nothing and matches.
  if (v6 != other.v6 || length < 0 || length > Bits()) return false;
  const int whole = length / 8;
  if (std::memcmp(bytes.data(), other.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = length % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (bytes[static_cast<std::size_t>(whole)] & mask) == (other.bytes[static_cast<std::size_t>(whole)] & mask);
}

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::string IpAddress::ReversedLabels() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  if (!v6) {
    for (int i = 3; i >= 0; --i) name += std::to_string(bytes[static_cast<std::size_t>(i)]) + (i > 0 ? "." : "");
    return name;
  }
  // Each byte, from the last to the first, gives its low nibble before its high one, so a final
  // byte 0x01 starts the name with "1.0.".
  for (int i = 15; i >= 0; --i) {
    const unsigned char byte = bytes[static_cast<std::size_t>(i)];
    name += kHex[byte & 0x0f];
    name += '.';
    name += kHex[byte >> 4];
    if (i > 0) name += '.';
  }
  return name;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // The "IPv6:" tag, in exactly one of these two spellings, is dropped before the brackets are.
  if (text.size() > 5 && (text.substr(0, 5) == "IPv6:" || text.substr(0, 5) == "ipv6:")) text.remove_prefix(5);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) return IpAddress::V4(v4.s_addr);
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) != 1) return std::nullopt;
  // Ten zero bytes and then two 0xff bytes mark an IPv4-mapped address; its last four bytes are
  // already in network order and become the IPv4 value.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.data(), kMapped, sizeof kMapped) == 0) {
    std::uint32_t carried = 0;
    std::memcpy(&carried, v6.data() + 12, 4);
    return IpAddress::V4(carried);
  }
  return IpAddress::V6(v6);
}

}  // namespace zelko::mail
