// Text helpers shared by the mail server's threads: the tokenizer with a
// position held by the caller (so several tokenizations run at once) and the
// bounded copy that cuts texts to their field width. No state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

// Where the next NextToken without a text goes on; empty when nothing is held.
struct TokenPosition {
  std::optional<std::string_view> rest;
};

// Next token of `text` (or, without a text, of the held position): leading
// delimiters are skipped, the token ends at the next delimiter or the end.
std::optional<std::string_view> NextToken(std::optional<std::string_view> text, std::string_view delimiters,
                                          TokenPosition& position);

// At most `count` characters of `source`, stopping at a zero byte; a
// negative count or an empty source gives an empty text.
std::string CopyBounded(std::string_view source, long count);

}  // namespace zelko::mail
