// The one reading of a mail address. The SMTP dialogue (address check,
// relay decision, unknown users), routing (local or remote, the user's mail
// folder) and delivery (the domain to look up or connect to) all take an
// address apart with ParseMailAddress, so that no form of an address can
// mean one thing to the relay decision and another to the delivery.
//
// An address is "local-part@domain":
//   - the domain is the text after the last "@"; an "@" in the local part is
//     allowed only inside a quoted string ("a@b"@zelko.test), so "a@b@c" and
//     source routes ("@a:b@c") are refused;
//   - no blank, tab or other control byte anywhere;
//   - at most 200 characters in all (the width every record keeps: a longer
//     address is refused, never cut into another one; so a domain name
//     also stays within RFC 1035's 253), its labels of at most 63;
//   - a domain name is compared without regard to case and without a
//     trailing dot: REMOTE.TEST and remote.test. are remote.test; its labels
//     hold letters, digits, "-" and "_", the first character is a letter or
//     a digit, and a name whose last label is all digits must be a dotted
//     IPv4 address (so "2130706433" or "0x7f.1" never reach a resolver that
//     would read them as numbers);
//   - "[a.b.c.d]" is an address literal, "a.b.c.d" a bare address: both
//     name that IPv4 address and are never looked up; other literals
//     ("[IPv6:...]", "[]") are refused;
//   - "%" and "!" in the local part are plain characters of a user name: no
//     form of the local part ever routes mail to another domain.
// Pure functions over text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

inline constexpr std::size_t kMaxAddress = 200;
inline constexpr std::size_t kMaxLabel = 63;

enum class DomainKind { Name, AddressLiteral, BareAddress };

struct MailAddress {
  std::string localPart;  // as written (quotes included)
  std::string domain;     // a name in lower case without trailing dot, or "a.b.c.d"
  DomainKind kind = DomainKind::Name;
  std::uint32_t address = 0;  // network byte order, for the two address kinds
};

// Nothing when the text is no address by the rules above.
std::optional<MailAddress> ParseMailAddress(std::string_view address);

// A domain as the local domain list and the relay decision compare it:
// ASCII lower case, one trailing dot removed.
std::string NormalizeDomainName(std::string_view domain);

// A local part becomes a file name in a mail folder: one that holds "/",
// "\\" or a byte below 0x20, or that is "." or "..", could name a file
// outside it and is refused.
bool IsSafeLocalPart(std::string_view localPart);

}  // namespace zelko::mail
