// The DNS messages of the MX resolver, without any I/O: the query built
// byte for byte, and the reply read the resolver's simple way.
//
// Query: 12-byte header (ID, flags 0x0100 = recursion desired, QDCOUNT 1,
// other counts 0), the domain as labels (EncodeQName), QTYPE 15 (MX),
// QCLASS 1 (IN); all numbers in network byte order.
//
// Reply: only the exchange field of the first answer is read, at the fixed
// offset E+31 (E = QNAME length without its final zero byte), assuming the
// question is echoed as sent and the answer's owner name is a 2-byte
// pointer. Labels are decoded until a zero byte, a compression pointer
// (which is not followed) or offset 258; the identifier, RCODE, counts, TYPE
// and CLASS are not looked at, so an error reply or a short one reads as an
// empty name. ChooseExchanger then guesses the missing suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

inline constexpr std::size_t kDnsReplySize = 260;   // bytes of a reply that are kept
inline constexpr std::size_t kHostTextWidth = 199;  // longest exchanger name handed to callers

// At most 19 characters, four fields of the digits 0-9 separated by three
// dots, each field below 256; an empty field counts as 0.
bool IsDottedQuad(std::string_view text);

// Each label (the text up to the next "." or the end) as a length byte and
// its characters; one "." after a label is skipped; a zero byte ends the
// name unless the last length byte was itself zero. "ab.cd" gives
// 2 a b 2 c d 0. Labels are neither checked nor changed in case.
std::string EncodeQName(std::string_view domain);

// The whole query datagram: 18 bytes + the encoded name.
std::string BuildMxQuery(std::uint16_t id, std::string_view domain);

// The identifier at the start of a datagram; nothing when it is shorter.
std::optional<std::uint16_t> MessageId(std::string_view datagram);

struct ExchangeName {
  std::string name;  // N: the labels read, joined by "."; ends with "." when a pointer followed a label;
                     // cut at a zero byte inside a label
  int dots = 0;      // k: how many "." were written
};

// N and k from the first 260 bytes of `reply` (missing bytes read as zero)
// for a query whose encoded name is `qnameLength` bytes long; nothing when
// the exchange field would start too far in (E+32 >= 259).
std::optional<ExchangeName> ReadMxReply(std::string_view reply, std::size_t qnameLength);

// The exchanger's host name: N when it resolves (an empty N gives ""), else
// C2 = N + domain when it resolves, else (k > 1 and the domain holds a ".")
// C3 = N + the domain after its first "." when it resolves, else nothing;
// with k of 0 or 1, C2 even though it did not resolve. A name longer than
// 199 characters is nothing (it would not fit the callers' host text).
std::optional<std::string> ChooseExchanger(const ExchangeName& exchange, std::string_view domain,
                                           const std::function<bool(const std::string&)>& resolves);

}  // namespace zelko::mail
