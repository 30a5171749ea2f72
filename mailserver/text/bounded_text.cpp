// Tokenizer and bounded copy.
#include "mailserver/text/bounded_text.h"

namespace zelko::mail {

// A text given here starts a new tokenization and replaces whatever the position held; with no
// text the held rest goes on, and once that is used up every call gives nothing.
std::optional<std::string_view> NextToken(std::optional<std::string_view> text, std::string_view delimiters,
                                          TokenPosition& position) {
  std::string_view rest;
  if (text) {
    rest = *text;
  } else if (position.rest) {
    rest = *position.rest;
  } else {
    return std::nullopt;
  }
  std::size_t start = rest.find_first_not_of(delimiters);
  if (start == std::string_view::npos) {
    position.rest.reset();
    return std::nullopt;
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find_first_of(delimiters);
  if (end == std::string_view::npos) {
    position.rest.reset();
    return rest;
  }
  // Only the one delimiter after the token is consumed; the next call skips any further ones. For
  // "a,,b" with "," the first call gives "a", holds ",b", and the next call gives "b".
  position.rest = rest.substr(end + 1);
  return rest.substr(0, end);
}

std::string CopyBounded(std::string_view source, long count) {
  if (source.empty() || count < 0) return {};
  // substr clamps a count past the end, so a count of 1000 on "abc" copies all three bytes.
  std::string_view cut = source.substr(0, static_cast<std::size_t>(count));
  if (std::size_t zero = cut.find('\0'); zero != std::string_view::npos) cut = cut.substr(0, zero);
  return std::string(cut);
}

}  // namespace zelko::mail
