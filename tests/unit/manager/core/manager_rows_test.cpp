// The enable rule of every command for the rows and selections the window
// can have, and the port column's text.
#include "manager/core/manager_rows.h"

#include <gtest/gtest.h>

namespace zelko {
namespace {

Row MakeRow(std::string folder, std::string status, RowIcon icon = RowIcon::Instance) {
  return Row{std::move(folder), "80", std::move(status), "", icon};
}

TEST(CommandEnabled, FollowsTheSelectedRow) {
  const std::vector<Row> rows = {
      MakeRow("zelkomail", "Stop", RowIcon::MailServer),     // 0
      MakeRow("ZelkoChat", "Running", RowIcon::ChatServer),  // 1 (case ignored)
      MakeRow("/srv/a", "Running"),                          // 2
      MakeRow("/srv/b", "Stop"),                             // 3
      MakeRow("/srv/c", "running"),                          // 4 (not exactly "Running")
  };
  struct Case {
    const char* what;
    Selection selection;
    bool add, remove, start, stop, info;
  };
  const Case cases[] = {
      {"nothing selected", Selection::None(), true, true, false, false, false},
      {"selected, none focused", Selection{std::nullopt, true}, true, true, true, true, true},
      {"stopped mail server", Selection::Row(0), false, false, true, false, true},
      {"running chat server", Selection::Row(1), false, false, false, true, true},
      {"running instance", Selection::Row(2), true, true, false, true, true},
      {"stopped instance", Selection::Row(3), true, true, true, false, true},
      {"status other than Running", Selection::Row(4), true, true, true, false, true},
      {"focus beyond the rows", Selection{9, true}, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandEnabled(Command::AddNewPort, rows, c.selection), c.add) << c.what;
    EXPECT_EQ(CommandEnabled(Command::RemovePort, rows, c.selection), c.remove) << c.what;
    EXPECT_EQ(CommandEnabled(Command::Start, rows, c.selection), c.start) << c.what;
    EXPECT_EQ(CommandEnabled(Command::Stop, rows, c.selection), c.stop) << c.what;
    EXPECT_EQ(CommandEnabled(Command::Info, rows, c.selection), c.info) << c.what;
    EXPECT_TRUE(CommandEnabled(Command::Hidden, rows, c.selection)) << c.what;
  }
}

TEST(CommandEnabled, RefreshNeedsAnInstanceRow) {
  std::vector<Row> rows = {MakeRow("zelkomail", "Stop", RowIcon::MailServer)};
  EXPECT_FALSE(CommandEnabled(Command::Refresh, {}, Selection::None()));
  EXPECT_FALSE(CommandEnabled(Command::Refresh, rows, Selection::Row(0)));
  rows.push_back(MakeRow("/srv/a", "Stop"));
  EXPECT_TRUE(CommandEnabled(Command::Refresh, rows, Selection::None()));
}

TEST(Rows, PortTextAndItsNumber) {
  EXPECT_EQ(PortText(2062), "2062-2064");
  EXPECT_EQ(PortText(80), "80");
  EXPECT_EQ(PortText(65000), "65000");
  Row row;
  for (auto [text, number] : {std::pair{"2062-2064", 2062}, {"25", 25}, {"", 0}, {"x1", 0}}) {
    row.port = text;
    EXPECT_EQ(row.PortNumber(), number) << text;
  }
}

}  // namespace
}  // namespace zelko
