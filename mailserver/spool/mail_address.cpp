// Cutting recipient addresses; see address.h.
#include "mailserver/spool/mail_address.h"

#include <vector>

namespace zelko::mail {
namespace {

// Each pass skips a run of separators, then takes the text up to the next separator or the end,
// until `wanted` tokens are taken. For "<ann@host>" with wanted 2 this gives "ann" and "host";
// "ann@" gives only one.
std::vector<std::string_view> Tokens(std::string_view text, std::string_view separators, std::size_t wanted) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (tokens.size() < wanted) {
    at = text.find_first_not_of(separators, at);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, at);
    tokens.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return tokens;
}

}  // namespace

std::optional<AddressParts> SplitAddress(std::string_view address) {
  std::vector<std::string_view> tokens = Tokens(address, "@<> ", 2);
  if (tokens.size() < 2) return std::nullopt;
  return AddressParts{std::string(tokens[0]), std::string(tokens[1])};
}

std::optional<std::string> ReduceAddressLiteral(std::string_view domain) {
  if (domain.empty() || domain.front() != '[') return std::string(domain);
  std::vector<std::string_view> tokens = Tokens(domain, " :<>[]", 1);
  if (tokens.empty()) return std::nullopt;
  return std::string(tokens[0]);
}

bool IsSafeLocalPart(std::string_view localPart) {
  if (localPart == "." || localPart == "..") return false;
  for (char c : localPart) {
    // The cast to unsigned char keeps bytes from 0x80 up, which are negative where char is signed,
    // from counting as control bytes.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace zelko::mail
