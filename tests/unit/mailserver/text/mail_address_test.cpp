// The one reading of a mail address: every form that relay tests try, with
// what it means; and the local parts that may become file names.
#include "mailserver/text/mail_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::mail {
namespace {

struct Case {
  std::string address;
  bool valid;
  std::string localPart = {};
  std::string domain = {};
  DomainKind kind = DomainKind::Name;
};

// A domain name of `count` labels: `size` characters each, the last `last`.
std::string Labels(int count, std::size_t size, std::size_t last) {
  std::string name;
  for (int i = 1; i < count; ++i) name += std::string(size, 'a') + ".";
  return name + std::string(last, 'b');
}

TEST(MailAddressTest, EveryFormHasOneMeaning) {
  using K = DomainKind;
  const std::vector<Case> cases = {
      {"dave@remote.test", true, "dave", "remote.test"},
      // Upper case and a trailing dot name the same domain.
      {"DAVE@REMOTE.TEST", true, "DAVE", "remote.test"},
      {"dave@remote.test.", true, "dave", "remote.test"},
      {"dave@remote.test..", false},
      {"dave@.remote.test", false},
      {"dave@remote..test", false},
      // Address literals and bare addresses name an address, never a name.
      {"dave@[127.0.0.9]", true, "dave", "127.0.0.9", K::AddressLiteral},
      {"dave@[192.0.2.1]", true, "dave", "192.0.2.1", K::AddressLiteral},
      {"dave@127.0.0.9", true, "dave", "127.0.0.9", K::BareAddress},
      {"dave@127.0.0.9.", true, "dave", "127.0.0.9", K::BareAddress},
      {"dave@[IPv6:::1]", false},
      {"dave@[]", false},
      {"dave@[127.1]", false},
      {"dave@[127.0.0.9", false},
      {"dave@127.1", false},
      {"dave@2130706433", false},
      {"dave@0x7f.1", false},
      {"dave@999.0.0.1", false},
      {"dave@host.123", false},
      {"dave@123.test", true, "dave", "123.test"},
      // Several "@": refused unless the others are quoted in the local part.
      {"dave@remote.test@zelko.test", false},
      {"dave@zelko.test@remote.test", false},
      {"\"dave@remote.test\"@zelko.test", true, "\"dave@remote.test\"", "zelko.test"},
      {"\"dave@remote.test@zelko.test", false},
      {"\"da\\\"ve@x\"@zelko.test", true, "\"da\\\"ve@x\"", "zelko.test"},
      // "%" and "!" are characters of a local user's name, nothing more.
      {"dave%remote.test@zelko.test", true, "dave%remote.test", "zelko.test"},
      {"remote.test!dave@zelko.test", true, "remote.test!dave", "zelko.test"},
      {"dave%remote.test", false},
      {"remote.test!dave", false},
      // Source routes.
      {"@zelko.test:dave@remote.test", false},
      {"@zelko.test", false},
      // Blanks, tabs and control bytes anywhere.
      {"dave@remote.test ", false},
      {"dave@remote.test\t", false},
      {" dave@remote.test", false},
      {"da ve@remote.test", false},
      {"dave@remote.test\r", false},
      {std::string("dave@remote.test\0", 17), false},
      // Domain characters.
      {"dave@-remote.test", false},
      {"dave@remote_1.test", true, "dave", "remote_1.test"},
      {"dave@re*mote.test", false},
      {"dave@", false},
      {"dave", false},
      {"", false},
      // Lengths: 200 characters in all, labels of 63; never cut.
      {std::string(188, 'd') + "@example.com", true, std::string(188, 'd'), "example.com"},
      {std::string(189, 'd') + "@example.com", false},
      {"d@" + std::string(63, 'a') + ".test", true, "d", std::string(63, 'a') + ".test"},
      {"d@" + std::string(64, 'a') + ".test", false},
      {"d@" + Labels(3, 63, 5), true, "d", Labels(3, 63, 5)},  // a name longer than 253 is longer than 200
  };
  for (const Case& c : cases) {
    std::optional<MailAddress> got = ParseMailAddress(c.address);
    ASSERT_EQ(got.has_value(), c.valid) << c.address;
    if (!got) continue;
    EXPECT_EQ(got->localPart, c.localPart) << c.address;
    EXPECT_EQ(got->domain, c.domain) << c.address;
    EXPECT_EQ(got->kind, c.kind) << c.address;
  }
}

TEST(MailAddressTest, AddressesAreHeldInNetworkOrder) {
  std::optional<MailAddress> got = ParseMailAddress("a@[10.0.0.5]");
  ASSERT_TRUE(got);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&got->address);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[3], 5);
}

TEST(MailAddressTest, LocalPartsThatCouldLeaveTheMailFolderAreRefused) {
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
