// The manager's list: instances loaded and added with their duplicate
// checks, the servers' entries beside them, and what an observer hears.
#include "manager/core/manager_list.h"

#include <gtest/gtest.h>

#include "common/chat_port.h"
#include "common/mail_port.h"
#include "manager/core/aux_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

const std::string kPortMessage = "This port is used already.\nSelect another port!";
const std::string kFolderMessage = "This folder is used already.\nChange another folder!";
// A probe for the load that finds no port answering.
const std::function<bool(int)> kNothingAnswers = [](int) { return false; };

class ManagerListTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_profile = std::make_unique<ProfileStore>(ProfileStore::DefaultRoot());
    m_store = std::make_unique<ServerListStore>(*m_profile, m_operator);
    m_store->InitializeSlots();
  }
  // A fresh start of the manager: a new list loaded from the store.
  std::unique_ptr<ManagerList> Restart() {
    auto list = std::make_unique<ManagerList>();
    LoadStoredInstances(*list, *m_store, m_operator, kNothingAnswers);
    return list;
  }

  ScriptedOperator m_operator;
  std::unique_ptr<ProfileStore> m_profile;
  std::unique_ptr<ServerListStore> m_store;
};

TEST_F(ManagerListTest, DuplicatePortInTheStoreIsRefusedAtStartUpAndKept) {
  m_profile->Write(kServerListKey, "S01", "/srv/a;8080;first");
  m_profile->Write(kServerListKey, "S02", "/srv/b;8080;second");
  ManagerList list;
  // The load reads both records and lists only the first. The duplicate brings one port message,
  // and its record is left in the store.
  EXPECT_EQ(LoadStoredInstances(list, *m_store, m_operator, kNothingAnswers), 2u);
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].folder(), "/srv/a");
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{kPortMessage});
  EXPECT_EQ(m_profile->Read(kServerListKey, "S02", ""), "/srv/b;8080;second");
}

TEST_F(ManagerListTest, EmptyDescriptionAndSemicolonSurviveARestartAsStored) {
  // The list is dropped at once, but the slot record stays, since adding writes it immediately. An
  // empty description ends the record with a semicolon.
  ASSERT_TRUE(AddInstanceEntry(*std::make_unique<ManagerList>(), *m_store, m_operator, "/srv/a", 8080, "", true));
  ManagerList second;
  // When read back, the description stops at its semicolon, giving "shop".
  ASSERT_TRUE(AddInstanceEntry(second, *m_store, m_operator, "/srv/b", 8081, "shop; staging", true));
  EXPECT_EQ(m_profile->Read(kServerListKey, "S01", ""), "/srv/a;8080;");
  std::unique_ptr<ManagerList> list = Restart();
  ASSERT_EQ(list->entries().size(), 2u);
  EXPECT_EQ(list->entries()[0].description(), "");
  EXPECT_EQ(list->entries()[1].description(), "shop");
}

TEST_F(ManagerListTest, FiftyFirstInstanceIsListedUntilTheNextStart) {
  ManagerList list;
  for (int i = 1; i <= kSlotCount; ++i)
    ASSERT_TRUE(AddInstanceEntry(list, *m_store, m_operator, "/srv/" + std::to_string(i), 1000 + i, "", true));
  // The 51st add is refused with the limit message yet still appended to the list. A restart finds
  // only the 50 stored records.
  EXPECT_FALSE(AddInstanceEntry(list, *m_store, m_operator, "/srv/51", 2000, "", true));
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{"server's max store number is 50"});
  EXPECT_EQ(list.entries().size(), 51u);
  EXPECT_EQ(list.entries().back().folder(), "/srv/51");
  EXPECT_EQ(Restart()->entries().size(), 50u);
}

TEST_F(ManagerListTest, SecondInstanceWithAListedPortIsNotAdded) {
  ManagerList list;
  ASSERT_TRUE(AddInstanceEntry(list, *m_store, m_operator, "/srv/a", 8080, "", true));
  EXPECT_FALSE(AddInstanceEntry(list, *m_store, m_operator, "/srv/b", 8080, "", true));
  EXPECT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{kPortMessage});
  // A refused add leaves S02 at its initial value.
  EXPECT_EQ(m_profile->Read(kServerListKey, "S02", ""), "EMPTY");
}

struct CheckCase {
  const char* name;
  const char* folder;
  int port;
  std::vector<std::string> shown;
};

TEST(CheckFolderAndPortTest, ShowsEveryMatchFolderFirst) {
  ManagerList list;
  list.Append(CServerEntry("/srv/Alpha", 8080, ""));
  list.Append(CServerEntry("/srv/beta", 8081, ""));
  // Folders are compared without regard to case, and messages come in entry order. In the last
  // case entry 0 owns port 8080 and entry 1 owns the folder, so the port message leads.
  const CheckCase cases[] = {
      {"free", "/srv/gamma", 9000, {}},
      {"folder differs in case", "/SRV/alpha", 9000, {kFolderMessage}},
      {"port only", "/srv/gamma", 8081, {kPortMessage}},
      {"folder and port of one entry", "/srv/alpha", 8080, {kFolderMessage, kPortMessage}},
      {"folder of one, port of another", "/srv/beta", 8080, {kPortMessage, kFolderMessage}},
  };
  for (const CheckCase& c : cases) {
    ScriptedOperator op;
    // A true result always goes with no message.
    EXPECT_EQ(list.CheckFolderAndPort(c.folder, c.port, op), c.shown.empty()) << c.name;
    EXPECT_EQ(op.Shown(), c.shown) << c.name;
  }
}

TEST(IsPortFreeTest, StopsAtTheFirstEntryWithThePort) {
  ManagerList list;
  list.Append(CServerEntry("/srv/a", 80, ""));
  ScriptedOperator op;
  EXPECT_TRUE(list.IsPortFree(81, op));
  EXPECT_FALSE(list.IsPortFree(80, op));
  EXPECT_EQ(op.Shown(), std::vector<std::string>{kPortMessage});
}

// The servers' entries stand beside the instances but are not instances:
// neither their ports nor their names are taken.
TEST(ManagerListServers, AreNotCountedAsInstances) {
  test::ScopedEnv mail(kMailPortVariable, std::nullopt);
  // With both port variables unset, the servers sit on their default ports.
  test::ScopedEnv chat(kChatPortVariable, std::nullopt);
  ManagerList list;
  list.Append(CServerEntry::Server(kMailServer, RunState::Stop));
  list.Append(CServerEntry::Server(kChatServer, RunState::Stop));
  ScriptedOperator op;
  EXPECT_FALSE(list.HasInstances());
  EXPECT_TRUE(list.IsPortFree(25, op));
  // The chat server's name and 2062 pass because only instance entries are checked against.
  EXPECT_TRUE(list.CheckFolderAndPort("zelkochat", 2062, op));
  EXPECT_TRUE(op.Shown().empty());
  EXPECT_EQ(list.IndexOf(kChatServer), 1u);
  // server() gives the same constant the entry was built from. At past the end gives nullptr.
  EXPECT_EQ(list.At(1)->server(), &kChatServer);
  EXPECT_EQ(list.At(2), nullptr);
}

// What a model hears: an insertion or removal announced while the list
// still has its old size, each change once, and nothing for a state that
// stays.
class Recorder final : public ManagerList::Observer {
 public:
  // Note records each call with its index, when there is one, and the list's size at that moment.
  // So "insert 0 of 0" shows the insert being announced before the size grows.
  explicit Recorder(const ManagerList& list) : m_list(list) {}
  void AboutToInsert(size_t index) override { Note("insert", index); }
  void Inserted() override { Note("inserted"); }
  void AboutToRemove(size_t index) override { Note("remove", index); }
  void Removed() override { Note("removed"); }
  void Changed(size_t index) override { Note("changed", index); }
  std::vector<std::string> heard;

 private:
  void Note(const std::string& what, std::optional<size_t> index = std::nullopt) {
    heard.push_back(what + (index ? " " + std::to_string(*index) : "") + " of " + std::to_string(m_list.size()));
  }
  const ManagerList& m_list;
};

TEST(ManagerListObserver, HearsEachChangeAsItHappens) {
  test::ScopedEnv chat(kChatPortVariable, std::nullopt);
  ManagerList list;
  Recorder recorder(list);
  list.SetObserver(&recorder);
  list.Append(CServerEntry::Server(kChatServer, RunState::Stop));
  list.Append(CServerEntry("/srv/a", 2062, ""));
  list.Append(CServerEntry("/srv/b", 8080, ""));
  // Setting the state an entry already has produces no Changed.
  list.SetState(2, RunState::Stop);              // no change
  // Every entry on that port changes: the chat server on its default 2062 and /srv/a, giving
  // "changed 0" and "changed 1".
  list.SetStateOfPort(2062, RunState::Running);  // the chat server and /srv/a
  // The port and description of index 2 change together, heard as a single "changed 2".
  list.Update(2, 8081, "new");
  // Removing /srv/a is announced at size 3 and finished at size 2. /srv/b moves to index 1, as
  // checked below.
  list.Remove(1);
  list.Remove(5);  // past the end: nothing
  EXPECT_EQ(recorder.heard,
            (std::vector<std::string>{"insert 0 of 0", "inserted of 1", "insert 1 of 1", "inserted of 2",
                                      "insert 2 of 2", "inserted of 3", "changed 0 of 3", "changed 1 of 3",
                                      "changed 2 of 3", "remove 1 of 3", "removed of 2"}));
  EXPECT_EQ(list.At(1)->port(), 8081);
  EXPECT_EQ(list.At(1)->description(), "new");
  EXPECT_EQ(list.At(0)->state(), RunState::Running);
  // Detaching leaves the list with no pointer to the recorder, which is destroyed before the list.
  list.SetObserver(nullptr);
}

}  // namespace
}  // namespace zelko
