// The record form of the instance registry, as the manager and the mail
// server both read it.
#include "common/instance_registry.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace zelko {
namespace {

TEST(InstanceRegistryTest, SlotNames) {
  // The slot number follows an S with two digits, so 1 gives S01; the highest slot, kSlotCount, is
  // S50.
  EXPECT_EQ(SlotName(1), "S01");
  EXPECT_EQ(SlotName(kSlotCount), "S50");
}

// Empty pieces between semicolons are skipped. The first kept piece is the folder; the second is
// read as a leading integer, clamped to the int range, or 0 when it has no digits; the third is
// the description; anything after that is dropped.
TEST(InstanceRegistryTest, ParseCutsFieldsLikeEverySlotReader) {
  struct Case {
    std::string value;
    std::optional<InstanceRecord> expected;
  };
  // There is no record when no second non-empty field exists, for the markers EMPTY and NULL
  // (upper case only), or when a zero byte comes before the first semicolon and leaves only a
  // folder.
  const Case cases[] = {
      {"/srv/a;80;web site", InstanceRecord{"/srv/a", 80, "web site"}},
      {"/srv/a;80;", InstanceRecord{"/srv/a", 80, ""}},
      {"/srv/a;80", InstanceRecord{"/srv/a", 80, ""}},
      {"/srv/a;80;one;two", InstanceRecord{"/srv/a", 80, "one"}},
      {";;/srv/a;;80;;desc", InstanceRecord{"/srv/a", 80, "desc"}},
      {"/srv/a;;word", InstanceRecord{"/srv/a", 0, ""}},  // the empty field is skipped, the word reads as 0
      {"/srv/a;port;", InstanceRecord{"/srv/a", 0, ""}},
      {"/srv/a;8080abc;", InstanceRecord{"/srv/a", 8080, ""}},
      {"/srv/a; -5;d", InstanceRecord{"/srv/a", -5, "d"}},
      {"/srv/a;99999999999;d", InstanceRecord{"/srv/a", INT_MAX, "d"}},
      {"/srv/a;-99999999999;d", InstanceRecord{"/srv/a", INT_MIN, "d"}},
      {std::string("/srv/a;81\0;x", 11), InstanceRecord{"/srv/a", 81, ""}},  // text ends at a zero byte
      {"empty;1", InstanceRecord{"empty", 1, ""}},                           // markers compare with case
      {"/" + std::string(300, 'p') + ";80;", InstanceRecord{"/" + std::string(300, 'p'), 80, ""}},
      {"EMPTY", std::nullopt},
      {"NULL", std::nullopt},
      {"", std::nullopt},
      {"/srv/a", std::nullopt},
      {"/srv/a;", std::nullopt},
      {"/srv/a;;", std::nullopt},
      {";;;", std::nullopt},
      {std::string("/srv/a\0;80", 10), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRecord(c.value), c.expected) << c.value;
  }
}

TEST(InstanceRegistryTest, FormatIsReadBack) {
  EXPECT_EQ(FormatRecord("/srv/a b", 8080, ""), "/srv/a b;8080;");
  EXPECT_EQ(FormatRecord("/srv/a", 80, "x;y"), "/srv/a;80;x;y");
  // FormatRecord does not escape the description, so one that contains a semicolon reads back only
  // up to it.
  EXPECT_EQ(ParseRecord(FormatRecord("/srv/a b", 80, "x;y")), (InstanceRecord{"/srv/a b", 80, "x"}));
}

}  // namespace
}  // namespace zelko
