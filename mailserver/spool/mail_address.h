// How routing and delivery cut a recipient address: tokens split at "@",
// "<", ">" and blank (runs count as one, leading ones skipped), the first
// the local part and the second the domain; an address literal "[...]" is
// reduced to its first token split at blank, ":", "<", ">", "[" and "]".
// Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

struct AddressParts {
  std::string localPart;
  std::string domain;  // as written, brackets included
};

// Nothing when the local part or the domain is missing.
std::optional<AddressParts> SplitAddress(std::string_view address);

// The address inside "[...]", or the domain itself when it has no "[";
// nothing for a literal without a token.
std::optional<std::string> ReduceAddressLiteral(std::string_view domain);

// A local part becomes a file name in a mail folder: one that holds "/",
// "\\" or a byte below 0x20, or that is "." or "..", could name a file
// outside it and is refused.
bool IsSafeLocalPart(std::string_view localPart);

}  // namespace zelko::mail
