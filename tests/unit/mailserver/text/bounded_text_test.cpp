// Tokenizer with a caller-held position, and the bounded copy.
#include "mailserver/text/bounded_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::mail {
namespace {

// The first call passes the text and later calls pass nullopt, so each one continues from the
// caller's position. Collection stops at the first call that returns nothing.
std::vector<std::string> AllTokens(std::string_view text, std::string_view delimiters) {
  TokenPosition position;
  std::vector<std::string> tokens;
  for (auto token = NextToken(text, delimiters, position); token; token = NextToken(std::nullopt, delimiters, position))
    tokens.emplace_back(*token);
  return tokens;
}

TEST(NextTokenTest, Tokenizes) {
  struct Case {
    std::string_view text, delimiters;
    std::vector<std::string> tokens;
  };
  // Runs of delimiters collapse, leading and trailing ones are skipped, and text made only of
  // delimiters, or empty text, gives no tokens.
  const Case cases[] = {
      {"FROM:<a> SIZE=10", " :<>", {"FROM", "a", "SIZE=10"}},
      {"  lead and trail  ", " ", {"lead", "and", "trail"}},
      {"::::", ":", {}},
      {"", " ", {}},
      {"one", " ", {"one"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AllTokens(c.text, c.delimiters), c.tokens) << c.text;
}

TEST(NextTokenTest, NothingHeldGivesNothing) {
  TokenPosition position;
  // Continuing with nullopt from a position that holds no text must give nothing.
  EXPECT_FALSE(NextToken(std::nullopt, " ", position));
}

// Interleaving two positions shows that the state lives in each TokenPosition, not in anything
// shared.
TEST(NextTokenTest, TwoTokenizationsRunAtOnce) {
  TokenPosition first, second;
  EXPECT_EQ(NextToken("a b", " ", first), "a");
  EXPECT_EQ(NextToken("x y", " ", second), "x");
  EXPECT_EQ(NextToken(std::nullopt, " ", first), "b");
  EXPECT_EQ(NextToken(std::nullopt, " ", second), "y");
}

TEST(CopyBoundedTest, CutsAndTerminates) {
  struct Case {
    std::string_view source;
    long count;
    std::string expected;
  };
  // CopyBounded copies at most count characters and stops at an embedded NUL, so "ab\0cd" with 5
  // gives "ab". A count of zero or a negative count gives an empty string.
  const Case cases[] = {
      {"abcdef", 3, "abc"}, {"ab", 3, "ab"}, {"", 3, ""},
      {"abc", -1, ""},      {"abc", 0, ""},  {std::string_view("ab\0cd", 5), 5, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(CopyBounded(c.source, c.count), c.expected) << c.source << " " << c.count;
}

}  // namespace
}  // namespace zelko::mail
