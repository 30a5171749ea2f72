// The local domain list of "localhost.inf".
#include "mailserver/context/local_domains.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

using Domains = std::vector<std::string>;

TEST(LocalDomainsTest, LinesWithADotCountOnceInFileOrder) {
  // Kept as addresses are compared: lower case, without a trailing dot.
  EXPECT_EQ(ParseLocalDomains("zelko.test\r\nlocalhost\n\nmail.zelko.test\nzelko.test\nZelko.test\nIntra.Test.\n"),
            (Domains{"zelko.test", "mail.zelko.test", "intra.test"}));
  EXPECT_EQ(ParseLocalDomains("a.test\x04"
                              "b.test"),
            (Domains{"a.test", "b.test"}));
  EXPECT_EQ(ParseLocalDomains(""), Domains{});
}

class LocalDomainsFileTest : public test::TempDirTest {};

TEST_F(LocalDomainsFileTest, AMissingFileGivesAnEmptyList) {
  EXPECT_EQ(LoadLocalDomains(temp()), Domains{});
  test::WriteFile(temp() / "localhost.inf", "zelko.test\n");
  EXPECT_EQ(LoadLocalDomains(temp()), Domains{"zelko.test"});
}

}  // namespace
}  // namespace zelko::mail
