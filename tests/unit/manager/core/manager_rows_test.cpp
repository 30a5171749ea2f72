// The rows shown for each kind of entry, and the enable rule of every
// command for the lists and selections the window can have.
#include "manager/core/manager_rows.h"

#include <gtest/gtest.h>

#include "common/chat_port.h"
#include "common/mail_port.h"
#include "manager/core/aux_server.h"
#include "tests/support/scoped_env.h"

namespace zelko {
namespace {

TEST(ShowRow, EachKindOfEntry) {
  // The mail server row takes its port from the variable, 2525. The chat variable is unset, so the
  // chat server uses its default.
  test::ScopedEnv mail(kMailPortVariable, "2525");
  test::ScopedEnv chat(kChatPortVariable, std::nullopt);
  // Each case pairs an entry with the folder, port, status, description and icon its row shows. An
  // instance description is shown whole, semicolon included. An instance on 2062 shows the range
  // 2062-2064, just as the chat server does.
  const struct {
    const char* what;
    CServerEntry entry;
    Row row;
  } cases[] = {
      {"mail server on its variable's port",
       CServerEntry::Server(kMailServer, RunState::Running),
       {"zelkomail", "2525", "Running", "SMTP Server", RowIcon::MailServer}},
      {"chat server",
       CServerEntry::Server(kChatServer, RunState::Stop),
       {"zelkochat", "2062-2064", "Stop", "Chatting Server", RowIcon::ChatServer}},
      {"instance",
       CServerEntry("/srv/a", 8080, "shop; staging", RunState::Running),
       {"/srv/a", "8080", "Running", "shop; staging", RowIcon::Instance}},
      {"instance on the chat server's port",
       CServerEntry("/srv/b", 2062, ""),
       {"/srv/b", "2062-2064", "Stop", "", RowIcon::Instance}},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowRow(c.entry), c.row) << c.what;
}

// A chat server moved by its variable shows its own three ports; an instance
// on 2062 still shows the default range.
TEST(ShowRow, TheChatServerMovedKeepsItsRange) {
  test::ScopedEnv chat(kChatPortVariable, "3000");
  // A chat server moved to 3000 shows its start port and the next two, 3000-3002.
  EXPECT_EQ(ShowRow(CServerEntry::Server(kChatServer, RunState::Stop)).port, "3000-3002");
  // The range for an instance is tied to 2062 itself, not to where the chat server now sits. An
  // instance on 3000 shows just "3000".
  EXPECT_EQ(ShowRow(CServerEntry("/srv/b", 2062, "")).port, "2062-2064");
  EXPECT_EQ(ShowRow(CServerEntry("/srv/c", 3000, "")).port, "3000");
}

TEST(CommandEnabled, FollowsTheSelectedEntry) {
  ManagerList list;
  list.Append(CServerEntry::Server(kMailServer, RunState::Stop));     // 0
  list.Append(CServerEntry::Server(kChatServer, RunState::Running));  // 1
  list.Append(CServerEntry("/srv/a", 80, "", RunState::Running));     // 2
  list.Append(CServerEntry("/srv/b", 81, ""));                        // 3
  // An instance named like a server is still an instance.
  list.Append(CServerEntry("zelkomail", 82, ""));  // 4
  // Expected enable states of the five selection-dependent commands for one selection.
  struct Case {
    const char* what;
    Selection selection;
    bool add, remove, start, stop, info;
  };
  // With nothing selected, only adding and removing are on. A selection with no focused row, or
  // with focus past the list's end, turns everything on. Server entries can't be added or removed;
  // a stopped entry allows Start, a running one Stop. Info is on for every focused entry.
  const Case cases[] = {
      {"nothing selected", Selection::None(), true, true, false, false, false},
      {"selected, none focused", Selection{std::nullopt, true}, true, true, true, true, true},
      {"stopped mail server", Selection::Row(0), false, false, true, false, true},
      {"running chat server", Selection::Row(1), false, false, false, true, true},
      {"running instance", Selection::Row(2), true, true, false, true, true},
      {"stopped instance", Selection::Row(3), true, true, true, false, true},
      {"instance named zelkomail", Selection::Row(4), true, true, true, false, true},
      {"focus beyond the list", Selection{9, true}, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandEnabled(Command::AddNewPort, list, c.selection), c.add) << c.what;
    EXPECT_EQ(CommandEnabled(Command::RemovePort, list, c.selection), c.remove) << c.what;
    EXPECT_EQ(CommandEnabled(Command::Start, list, c.selection), c.start) << c.what;
    EXPECT_EQ(CommandEnabled(Command::Stop, list, c.selection), c.stop) << c.what;
    EXPECT_EQ(CommandEnabled(Command::Info, list, c.selection), c.info) << c.what;
    EXPECT_TRUE(CommandEnabled(Command::Hidden, list, c.selection)) << c.what;
    // "Start with the computer" is offered where Start is.
    EXPECT_EQ(CommandEnabled(Command::Autostart, list, c.selection), c.start) << c.what;
    // A focused row's commands are what its entry allows: the table qzctl reads.
    if (const CServerEntry* entry = c.selection.focused ? list.At(*c.selection.focused) : nullptr) {
      for (Command command : {Command::AddNewPort, Command::RemovePort, Command::Start, Command::Stop, Command::Info,
                              Command::Hidden, Command::Autostart})
        EXPECT_EQ(EntryAllows(*entry, command), CommandEnabled(command, list, c.selection)) << c.what;
    }
  }
}

TEST(CommandEnabled, RefreshNeedsAnInstance) {
  ManagerList list;
  // Refresh needs at least one instance whatever the selection: an empty list or a lone server
  // entry leaves it off.
  EXPECT_FALSE(CommandEnabled(Command::Refresh, list, Selection::None()));
  list.Append(CServerEntry::Server(kMailServer, RunState::Stop));
  EXPECT_FALSE(CommandEnabled(Command::Refresh, list, Selection::Row(0)));
  list.Append(CServerEntry("/srv/a", 80, ""));
  EXPECT_TRUE(CommandEnabled(Command::Refresh, list, Selection::None()));
}

}  // namespace
}  // namespace zelko
