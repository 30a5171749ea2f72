// Reading a launcher's file capabilities: the New dialog proposes port 80
// only when the launcher may bind it.
#include "manager/core/port_rights.h"

#include <gtest/gtest.h>

#include <string>

namespace zelko {
namespace {

// A security.capability value: the magic word, then (permitted,
// inheritable) pairs, then (revision 3) the root id; little-endian.
std::string Attribute(uint32_t magic, uint32_t permitted, size_t words) {
  std::string bytes;
  auto put = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(magic);
  put(permitted);
  for (size_t i = 1; i < words; ++i) put(0);
  return bytes;
}

TEST(GrantsBindService, OnlyAPermittedAndEffectiveCapability) {
  constexpr uint32_t kBind = 1u << 10, kRaw = 1u << 13, kEffective = 0x1;
  constexpr uint32_t kV1 = 0x01000000, kV2 = 0x02000000, kV3 = 0x03000000;
  const struct {
    const char* name;
    std::string value;
    bool grants;
  } cases[] = {
      {"v2 +ep", Attribute(kV2 | kEffective, kBind, 4), true},
      {"v3 +ep (setcap in a user namespace)", Attribute(kV3 | kEffective, kBind, 5), true},
      {"v1 +ep", Attribute(kV1 | kEffective, kBind, 2), true},
      {"v2 +p, not effective", Attribute(kV2, kBind, 4), false},
      {"v2 another capability", Attribute(kV2 | kEffective, kRaw, 4), false},
      {"v2 cut short", Attribute(kV2 | kEffective, kBind, 4).substr(0, 12), false},
      {"unknown revision", Attribute(0x04000000 | kEffective, kBind, 4), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GrantsBindService(c.value), c.grants) << c.name;
}

}  // namespace
}  // namespace zelko
