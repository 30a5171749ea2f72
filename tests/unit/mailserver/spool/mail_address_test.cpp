// Cutting recipient addresses into local part and domain, address literals,
// and the local parts that may become file names.
#include "mailserver/spool/mail_address.h"

#include <gtest/gtest.h>

namespace zelko::mail {
namespace {

// The table pins down what SplitAddress tolerates: angle brackets, leading spaces, a doubled @ and
// text after a space still give "bob" and "remote.test". A missing @ or an empty side of it gives
// no result, and so does an empty string.
TEST(AddressTest, SplitsIntoLocalPartAndDomain) {
  struct Case {
    std::string address;
    std::optional<AddressParts> expected;
  };
  auto parts = [](std::string local, std::string domain) { return AddressParts{local, domain}; };
  const Case cases[] = {
      {"bob@remote.test", parts("bob", "remote.test")},
      {"<bob@remote.test>", parts("bob", "remote.test")},
      {"  bob@@remote.test extra", parts("bob", "remote.test")},
      {"Bob.Smith@[10.0.0.5]", parts("Bob.Smith", "[10.0.0.5]")},
      {"bob", std::nullopt},
      {"bob@", std::nullopt},
      {"@remote.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = SplitAddress(c.address);
    // ASSERT rather than EXPECT, so that a case whose presence differs stops here before the lines
    // below dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.address;
    if (!got) continue;
    EXPECT_EQ(got->localPart, c.expected->localPart) << c.address;
    EXPECT_EQ(got->domain, c.expected->domain) << c.address;
  }
}

// The brackets and the spaces inside them are stripped, and a ":25" suffix is dropped. A bare
// domain passes through unchanged, while empty brackets and "[::]" give no result.
TEST(AddressTest, ReducesAddressLiterals) {
  EXPECT_EQ(ReduceAddressLiteral("[10.0.0.5]"), "10.0.0.5");
  EXPECT_EQ(ReduceAddressLiteral("[ 10.0.0.5 :25]"), "10.0.0.5");
  EXPECT_EQ(ReduceAddressLiteral("remote.test"), "remote.test");
  EXPECT_EQ(ReduceAddressLiteral("[]"), std::nullopt);
  EXPECT_EQ(ReduceAddressLiteral("[::]"), std::nullopt);
}

TEST(AddressTest, LocalPartsThatCouldLeaveTheMailFolderAreRefused) {
  // The refused names are "." and "..", anything with a slash or backslash, and control bytes such
  // as tab, CR, NUL and 0x1f. The NUL case needs the length 3, or the literal would end at the
  // NUL. Three dots, a leading dot, "%" and the UTF-8 bytes of é must all pass.
  for (const std::string& bad :
       std::vector<std::string>{".", "..", "a/b", "../x", "a\\b", "a\tb", "a\rb", std::string("a\0b", 3), "\x1f"}) {
    EXPECT_FALSE(IsSafeLocalPart(bad)) << bad;
  }
  for (const std::string& good : std::vector<std::string>{"bob", "Bob.Smith", "...", ".bob", "b%c", "\xc3\xa9"}) {
    EXPECT_TRUE(IsSafeLocalPart(good)) << good;
  }
}

}  // namespace
}  // namespace zelko::mail
