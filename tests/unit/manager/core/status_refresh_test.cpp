// The status refresh through StatusRefresh, over a list of the test's own, with a clock that does not wait and a port
// probe answered from a set: the waits, which rows each probe sets, and the refresh in steps ending where the whole
// refresh ends.
#include "manager/core/status_refresh.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

using namespace std::chrono_literals;

class Refresh : public test::PartsTest {
 protected:
  void SetUp() override {
    PartsTest::SetUp();
    m_refresh = std::make_unique<StatusRefresh>(m_clock, m_probe, m_list);
  }
  void List(const std::string& folder, int port) { m_list.Append(CServerEntry(folder, port, "")); }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> statuses;
    for (const Row& row : Rows()) statuses.push_back(row.status);
    return statuses;
  }

  std::unique_ptr<StatusRefresh> m_refresh;
};

TEST_F(Refresh, WaitsASecondPerInstanceAndFollowsThePorts) {
  List("/srv/a", 8080);
  List("/srv/b", 2062);
  m_alive = {2062};
  m_refresh->Refresh();
  EXPECT_EQ(m_clock.Slept(), 2000ms);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Stop", "Running"}));
  EXPECT_EQ(Rows()[1].port, "2062-2064");
}

// Each status is shown as soon as its probe answers: a window that paints
// during the next wait shows it then.
TEST_F(Refresh, EachStatusIsSetBeforeTheNextWait) {
  List("/srv/a", 8080);
  List("/srv/b", 8081);
  m_alive = {8080, 8081};
  std::vector<std::string> duringSecondWait;
  m_clock.At(2000ms, [&] { duringSecondWait = Statuses(); });
  m_refresh->Refresh();
  EXPECT_EQ(duringSecondWait, (std::vector<std::string>{"Running", "Stop"}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Running"}));
}

// The servers come first and without a wait; each sets only its own entry,
// an instance's probe every entry on its port: an instance on the chat
// server's port answers for both.
TEST_F(Refresh, ServersFirstWithoutAWait) {
  test::WriteFile(m_source / "zelkomail", "");
  test::WriteFile(m_source / "zelkochat", "");
  m_servers->AddEntry(kMailServer);
  m_servers->AddEntry(kChatServer);
  List("/srv/a", 8080);
  List("/srv/b", 2062);
  std::vector<StatusProbe> plan = m_refresh->Plan();
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].port, 25);
  EXPECT_EQ(plan[0].server, &kMailServer);
  EXPECT_FALSE(plan[0].waitFirst);
  EXPECT_EQ(plan[1].server, &kChatServer);
  EXPECT_EQ(plan[2].port, 8080);
  EXPECT_TRUE(plan[2].waitFirst);
  EXPECT_EQ(plan[2].server, nullptr);

  m_alive = {25, 8080};
  m_refresh->Refresh();
  EXPECT_EQ(m_clock.Slept(), 2000ms);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Stop", "Running", "Stop"}));

  m_alive = {2062};
  m_refresh->Refresh();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Stop", "Running", "Stop", "Running"}));
}

// The refresh in three steps (plan, probes on any thread, results) ends
// where Refresh ends, with the same waits; the plan is the rows as they
// stood, so a later row change does not get the results of another.
TEST_F(Refresh, InStepsMatchesTheWholeRefresh) {
  List("/srv/a", 8080);
  List("/srv/b", 2062);
  m_alive = {2062};
  std::vector<StatusProbe> plan = m_refresh->Plan();
  ASSERT_EQ(plan.size(), 2u);
  ManualClock workerClock;
  std::vector<bool> running = StatusRefresh::RunProbes(plan, m_probe, workerClock);
  EXPECT_EQ(workerClock.Slept(), 2000ms);
  EXPECT_EQ(m_clock.Slept(), 0ms) << "the refresh's own clock is not used";
  EXPECT_EQ(running, (std::vector<bool>{false, true}));
  m_refresh->Apply(plan, running);
  const std::vector<Row> stepped = Rows();
  m_alive = {};
  m_refresh->Refresh();
  m_alive = {2062};
  m_refresh->Refresh();
  EXPECT_EQ(Rows(), stepped);
  EXPECT_EQ(stepped[1].status, "Running");
}

}  // namespace
}  // namespace zelko
