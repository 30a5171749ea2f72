// What the manager's tests (core/ and cli/) share: a clock that does not
// wait but lets the other side (a web server, the operator) act at a given
// point of the waits, an operator that notes when each question came, and
// fixtures with a source folder of its own as the current folder, a port
// probe answered from a set, and a document, or the store and rows of a
// part, over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "manager/core/qz_manager_doc.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko::test {

using Texts = std::vector<std::string>;

// A ManualClock that runs each action once the waits have added up to its
// time, as another program would act while the manager waits.
class ScriptedClock final : public ManualClock {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    ManualClock::Sleep(duration);
    for (auto& [when, action] : m_actions) {
      if (action && Slept() >= when) std::exchange(action, nullptr)();
    }
  }

  void At(std::chrono::milliseconds when, std::function<void()> action) {
    m_actions.emplace_back(when, std::move(action));
  }

 private:
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> m_actions;
};

// Remembers how long the clock had slept when each question came.
class TimedOperator final : public Operator {
 public:
  explicit TimedOperator(ScriptedClock& clock) : m_clock(clock) {}
  void Inform(const std::string& text) override { m_script.Inform(text); }
  Answer Ask(const std::string& text, Buttons buttons) override {
    m_askedAt.push_back(m_clock.Slept());
    return m_script.Ask(text, buttons);
  }
  ScriptedOperator& script() { return m_script; }
  const Texts& Shown() const { return m_script.Shown(); }
  std::vector<std::chrono::milliseconds> m_askedAt;

 private:
  ScriptedClock& m_clock;
  ScriptedOperator m_script;
};

// The source folder "<temp>/source" is the current folder while a test runs.
class ManagerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_source = temp() / "source";
    std::filesystem::create_directories(m_source);
    m_previous = std::filesystem::current_path();
    std::filesystem::current_path(m_source);
  }
  void TearDown() override {
    std::filesystem::current_path(m_previous);
    TempDirTest::TearDown();
  }

  // A document over this test's clock, operator and probe.
  CQzManagerDoc& Create() {
    m_doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), m_operator, m_clock);
    m_doc->SetPortProbe(m_probe);
    return *m_doc;
  }
  // A document with one stored instance, the last entry (Last()), after the
  // server rows.
  CQzManagerDoc& WithInstance(const std::filesystem::path& folder, int port, const std::string& description = "shop") {
    CQzManagerDoc& doc = Create();
    doc.InitialUpdate(false);
    EXPECT_TRUE(doc.Installer().AddInstance(folder.string(), port, description, true));
    m_operator.script().Clear();
    return doc;
  }
  // The document's last entry, the one the commands of a test act on.
  static const CServerEntry* Last(const CQzManagerDoc& doc) {
    return doc.List().size() == 0 ? nullptr : doc.List().At(doc.List().size() - 1);
  }
  std::string Slot(int slot) const { return ProfileStore::ForCurrentUser().Read(kServerListKey, SlotName(slot), ""); }

  // A copy of /bin/sleep named `name` in `folder` (made once): a process
  // that runs a program of that name for as long as it is told.
  std::filesystem::path SleepProgram(const std::filesystem::path& folder, const std::string& name) const {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/sleep", folder / name, std::filesystem::copy_options::skip_existing);
    return folder / name;
  }

  std::filesystem::path m_source, m_previous;
  ScriptedClock m_clock;
  TimedOperator m_operator{m_clock};
  std::set<int> m_alive;
  std::function<bool(int)> m_probe = [this](int port) { return m_alive.count(port) > 0; };
  std::unique_ptr<CQzManagerDoc> m_doc;
};

// For a part's own tests: a store that records the source folder, a list of
// the test's own, and the servers' part over them (on their default ports).
class PartsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m_mailPort.emplace("ZELKOMAIL_PORT", std::nullopt);
    m_store = std::make_unique<ServerListStore>(ProfileStore::ForCurrentUser(), m_operator);
    m_store->WriteSourceFolder(m_source.string());
    m_servers = std::make_unique<AuxServerControl>(m_operator, m_clock, m_probe, *m_store, m_list);
  }
  // The list's rows as shown.
  std::vector<Row> Rows() const { return ShowRows(m_list); }

  std::optional<ScopedEnv> m_mailPort;  // the servers on their default ports
  ManagerList m_list;
  std::unique_ptr<ServerListStore> m_store;
  std::unique_ptr<AuxServerControl> m_servers;
};

}  // namespace zelko::test
