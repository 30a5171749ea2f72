/*
 * Tests the instance list without the document around it: instances are loaded from the server
 * list store and added to it, checked for duplicate folders and ports, and held to the store's
 * slot count. Each test gets a profile at its default root, a store over it with its slots
 * initialized, and a scripted operator that records every message shown. Restart builds a new list
 * from that store, the way the manager does when it starts.
 */
#include "manager/core/instance_list.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

const std::string kPortMessage = "This port is used already.\nSelect another port!";
const std::string kFolderMessage = "This folder is used already.\nChange another folder!";

class InstanceListTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_profile = std::make_unique<ProfileStore>(ProfileStore::DefaultRoot());
    m_store = std::make_unique<ServerListStore>(*m_profile, m_operator);
    // Initializing the slots makes every unused slot read "EMPTY", which the checks below rely on.
    m_store->InitializeSlots();
  }
  // A fresh start of the manager: a new list loaded from the store.
  InstanceList Restart() {
    InstanceList list;
    LoadStoredInstances(list, *m_store, m_operator);
    return list;
  }

  ScriptedOperator m_operator;
  std::unique_ptr<ProfileStore> m_profile;
  std::unique_ptr<ServerListStore> m_store;
};

TEST_F(InstanceListTest, DuplicatePortInTheStoreIsRefusedAtStartUpAndKept) {
  m_profile->Write(kServerListKey, "S01", "/srv/a;8080;first");
  m_profile->Write(kServerListKey, "S02", "/srv/b;8080;second");
  InstanceList list;
  // The load returns 2, the number of records read, but lists only the first. The duplicate brings
  // one port message, and its record stays in the store untouched.
  EXPECT_EQ(LoadStoredInstances(list, *m_store, m_operator), 2u);
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].folder(), "/srv/a");
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{kPortMessage});
  EXPECT_EQ(m_profile->Read(kServerListKey, "S02", ""), "/srv/b;8080;second");
}

TEST_F(InstanceListTest, EmptyDescriptionAndSemicolonSurviveARestartAsStored) {
  // The list is thrown away at once, yet the record remains: adding writes the slot immediately,
  // and an empty description leaves a trailing semicolon.
  ASSERT_TRUE(AddInstanceEntry(*std::make_unique<InstanceList>(), *m_store, m_operator, "/srv/a", 8080, "", true));
  InstanceList second;
  // The description is cut at its semicolon when read back, so after a restart it reads "shop".
  ASSERT_TRUE(AddInstanceEntry(second, *m_store, m_operator, "/srv/b", 8081, "shop; staging", true));
  EXPECT_EQ(m_profile->Read(kServerListKey, "S01", ""), "/srv/a;8080;");
  InstanceList list = Restart();
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].description(), "");
  EXPECT_EQ(list.entries()[1].description(), "shop");
}

TEST_F(InstanceListTest, FiftyFirstInstanceIsListedUntilTheNextStart) {
  InstanceList list;
  for (int i = 1; i <= kSlotCount; ++i)
    ASSERT_TRUE(AddInstanceEntry(list, *m_store, m_operator, "/srv/" + std::to_string(i), 1000 + i, "", true));
  // The 51st add returns false and shows the limit message, but the entry is still appended to the
  // list. Only the 50 stored records come back on a restart.
  EXPECT_FALSE(AddInstanceEntry(list, *m_store, m_operator, "/srv/51", 2000, "", true));
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{"server's max store number is 50"});
  EXPECT_EQ(list.entries().size(), 51u);
  EXPECT_EQ(list.entries().back().folder(), "/srv/51");
  EXPECT_EQ(Restart().entries().size(), 50u);
}

TEST_F(InstanceListTest, SecondInstanceWithAListedPortIsNotAdded) {
  InstanceList list;
  ASSERT_TRUE(AddInstanceEntry(list, *m_store, m_operator, "/srv/a", 8080, "", true));
  EXPECT_FALSE(AddInstanceEntry(list, *m_store, m_operator, "/srv/b", 8080, "", true));
  EXPECT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{kPortMessage});
  // A refused add writes nothing, so S02 keeps its initial value.
  EXPECT_EQ(m_profile->Read(kServerListKey, "S02", ""), "EMPTY");
}

struct CheckCase {
  const char* name;
  const char* folder;
  int port;
  std::vector<std::string> shown;
};

TEST(CheckFolderAndPortTest, ShowsEveryMatchFolderFirst) {
  InstanceList list;
  list.Append(CServerEntry("/srv/Alpha", 8080, ""));
  list.Append(CServerEntry("/srv/beta", 8081, ""));
  // Folder matches ignore case. Messages follow the order of the entries: in the last case the
  // port matches entry 0 and the folder matches entry 1, so the port message comes first.
  const CheckCase cases[] = {
      {"free", "/srv/gamma", 9000, {}},
      {"folder differs in case", "/SRV/alpha", 9000, {kFolderMessage}},
      {"port only", "/srv/gamma", 8081, {kPortMessage}},
      {"folder and port of one entry", "/srv/alpha", 8080, {kFolderMessage, kPortMessage}},
      {"folder of one, port of another", "/srv/beta", 8080, {kPortMessage, kFolderMessage}},
  };
  for (const CheckCase& c : cases) {
    ScriptedOperator op;
    // The check passes exactly when it shows no message.
    EXPECT_EQ(list.CheckFolderAndPort(c.folder, c.port, op), c.shown.empty()) << c.name;
    EXPECT_EQ(op.Shown(), c.shown) << c.name;
  }
}

TEST(IsPortFreeTest, StopsAtTheFirstEntryWithThePort) {
  InstanceList list;
  list.Append(CServerEntry("/srv/a", 80, ""));
  ScriptedOperator op;
  EXPECT_TRUE(list.IsPortFree(81, op));
  // Only the taken port brings a message, and just one.
  EXPECT_FALSE(list.IsPortFree(80, op));
  EXPECT_EQ(op.Shown(), std::vector<std::string>{kPortMessage});
}

}  // namespace
}  // namespace zelko
