/*
 * Tests the server-list store over a profile store rooted in each test's own folder. That store
 * holds fifty named slots under kServerListKey, each "EMPTY" or a folder;port;description record,
 * plus a source-folder value that reads "FIRST" until written. The fixture reads and writes slots
 * straight through the profile store to set up and check state. The store under test answers
 * through return values and a scripted operator whose shown texts are checked. A file-size limit
 * makes writes fail, so failed writes can be checked as reported and not taken as stored.
 */
#include "manager/core/server_list_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <optional>

#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

class ServerListStoreTest : public test::TempDirTest {
 protected:
  // The profile store is rooted in this test's own folder, set up by the base.
  ServerListStoreTest() : m_profile(std::filesystem::path()) {}
  // The profile is rebuilt only after the base SetUp has made registryRoot(). The store is
  // emplaced after that, so it works on the rooted profile.
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_profile = ProfileStore(registryRoot());
    m_storage.emplace(m_profile, m_operator);
  }
  // "<absent>" is returned for a missing value, so a test can tell a slot never written from one
  // holding "EMPTY" or "".
  std::string Slot(int slot) { return m_profile.Read(kServerListKey, SlotName(slot), "<absent>"); }
  void SetSlot(int slot, const std::string& value) {
    ASSERT_TRUE(m_profile.Write(kServerListKey, SlotName(slot), value));
  }
  // Marks every slot free by direct writes, without InitializeSlots, as an initialised store would
  // look.
  void FillEmpty() {
    for (int slot = 1; slot <= kSlotCount; ++slot) SetSlot(slot, "EMPTY");
  }

  ProfileStore m_profile;
  ScriptedOperator m_operator;
  std::optional<ServerListStore> m_storage;
  ServerListStore& m_store = *m_storage;
};

// Before anything is written the source folder reads "FIRST". Initialising writes exactly slots 1
// to 50, and free slots yield no records and no messages.
TEST_F(ServerListStoreTest, FirstStartCreatesFiftyFreeSlotsAndRecordsTheSource) {
  EXPECT_EQ(m_store.ReadSourceFolder(), "FIRST");
  m_store.InitializeSlots();
  m_store.WriteSourceFolder("/opt/zelko dist");
  for (int slot = 1; slot <= kSlotCount; ++slot) EXPECT_EQ(Slot(slot), "EMPTY") << slot;
  EXPECT_EQ(Slot(51), "<absent>");
  EXPECT_EQ(m_store.ReadSourceFolder(), "/opt/zelko dist");
  EXPECT_TRUE(m_store.ReadSlots().empty());
  EXPECT_TRUE(m_operator.Shown().empty());
}

// An absent "S01" must not wipe records held in other slots.
TEST_F(ServerListStoreTest, InitializeKeepsRecordsWhenFirstSlotIsAbsent) {
  // Slot 1 is absent while slots 2 and 50 hold records. Initialising fills only the absent slots
  // with "EMPTY".
  SetSlot(2, "/srv/two;8080;second");
  SetSlot(50, "/srv/fifty;8090;");
  m_store.InitializeSlots();
  EXPECT_EQ(Slot(1), "EMPTY");
  EXPECT_EQ(Slot(2), "/srv/two;8080;second");
  EXPECT_EQ(Slot(3), "EMPTY");
  EXPECT_EQ(Slot(50), "/srv/fifty;8090;");
}

// A present slot 1 makes InitializeSlots write nothing at all, so even slot 2 stays absent.
TEST_F(ServerListStoreTest, InitializeLeavesAnInitialisedStoreAlone) {
  SetSlot(1, "/srv/one;80;x");
  m_store.InitializeSlots();
  EXPECT_EQ(Slot(1), "/srv/one;80;x");
  EXPECT_EQ(Slot(2), "<absent>");
}

// "EMPTY", an empty value and a record without a port field are all skipped. Slots 1 and 50 come
// back in slot order.
TEST_F(ServerListStoreTest, ReadSlotsGivesRecordsInSlotOrder) {
  FillEmpty();
  SetSlot(1, "/srv/first;8001;one");
  SetSlot(7, "");
  SetSlot(8, "/srv/no-port");
  SetSlot(50, "/srv/last;8050;fifty");
  std::vector<InstanceRecord> expected{{"/srv/first", 8001, "one"}, {"/srv/last", 8050, "fifty"}};
  EXPECT_EQ(m_store.ReadSlots(), expected);
}

// Appends go into slots 1 to 3. Releasing the record in slot 2 frees it, the next append reuses
// it, and slot 4 stays free.
TEST_F(ServerListStoreTest, AppendTakesTheFirstFreeSlotAgain) {
  m_store.InitializeSlots();
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(m_store.AppendRecord("/srv/" + std::to_string(i), 8000 + i, "d"), AppendResult::Stored);
  m_store.ReleaseRecord("/srv/2;8002;d");
  EXPECT_EQ(Slot(2), "EMPTY");
  EXPECT_EQ(m_store.AppendRecord("/srv/new", 9000, ""), AppendResult::Stored);
  EXPECT_EQ(Slot(2), "/srv/new;9000;");
  EXPECT_EQ(Slot(4), "EMPTY");
}

// Fifty appends fill every slot silently. The fifty-first is refused with the store-full message,
// and the slot count stays 50.
TEST_F(ServerListStoreTest, FiftyFirstAppendReportsTheStoreFull) {
  m_store.InitializeSlots();
  for (int i = 1; i <= kSlotCount; ++i)
    ASSERT_EQ(m_store.AppendRecord("/srv/" + std::to_string(i), 1000 + i, ""), AppendResult::Stored);
  EXPECT_TRUE(m_operator.Shown().empty());
  EXPECT_EQ(m_store.AppendRecord("/srv/51", 2000, "too many"), AppendResult::StoreFull);
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{"server's max store number is 50"});
  EXPECT_EQ(m_store.ReadSlots().size(), 50u);
}

TEST_F(ServerListStoreTest, AppendBeforeInitialisationWritesNothing) {
  // Only slot 1 exists, so append reports NotInitialised, shows the registry message and leaves
  // slot 2 absent.
  SetSlot(1, "/srv/one;80;");
  EXPECT_EQ(m_store.AppendRecord("/srv/two", 81, ""), AppendResult::NotInitialised);
  EXPECT_EQ(m_operator.Shown(), std::vector<std::string>{"Error : registry did not init!"});
  EXPECT_EQ(Slot(2), "<absent>");
}

// Matching is exact and case-sensitive, and only the first match in slot order changes. Slot 3 is
// replaced while slot 5, holding the same record, stays until a release.
TEST_F(ServerListStoreTest, ReplaceAndReleaseTouchOnlyTheFirstExactMatch) {
  FillEmpty();
  SetSlot(3, "/srv/a;80;x");
  SetSlot(5, "/srv/a;80;x");
  m_store.ReplaceRecord("/srv/a;80;x", "/srv/a;81;y");
  EXPECT_EQ(Slot(3), "/srv/a;81;y");
  EXPECT_EQ(Slot(5), "/srv/a;80;x");
  m_store.ReplaceRecord("/SRV/A;80;x", "changed");  // case counts: no match, no write
  m_store.ReleaseRecord("/srv/none;1;");
  EXPECT_EQ(Slot(5), "/srv/a;80;x");
  m_store.ReleaseRecord("/srv/a;80;x");
  EXPECT_EQ(Slot(5), "EMPTY");
}

// Files larger than the limit cannot be written, even by root: writes of
// longer values fail while reads go on.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
  // process. The old limit is saved for the destructor to restore.
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_saved);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_saved); }

 private:
  rlimit m_saved{};
};

// Under a 64-byte file limit the 200-character values cannot be written. The old values stay, and
// the failure comes back as false or WriteFailed with no operator message. A replace with no match
// writes nothing and still returns true, and the release of slot 3 still succeeds.
TEST_F(ServerListStoreTest, FailedWritesAreReportedNotTakenAsStored) {
  FillEmpty();
  SetSlot(3, "/srv/a;80;x");
  const std::string longRecord = "/srv/" + std::string(200, 'b') + ";81;y";
  FileSizeLimit limit(64);
  EXPECT_FALSE(m_store.ReplaceRecord("/srv/a;80;x", longRecord));
  EXPECT_EQ(Slot(3), "/srv/a;80;x");
  EXPECT_FALSE(m_store.WriteSourceFolder("/opt/" + std::string(200, 's')));
  EXPECT_EQ(m_store.ReadSourceFolder(), "FIRST");
  EXPECT_EQ(m_store.AppendRecord(longRecord, 82, ""), AppendResult::WriteFailed);
  EXPECT_TRUE(m_store.ReplaceRecord("/srv/none;1;", longRecord));  // no match, nothing to write
  EXPECT_TRUE(m_store.ReleaseRecord("/srv/a;80;x"));
  EXPECT_EQ(Slot(3), "EMPTY");
  EXPECT_TRUE(m_operator.Shown().empty());
}

}  // namespace
}  // namespace zelko
