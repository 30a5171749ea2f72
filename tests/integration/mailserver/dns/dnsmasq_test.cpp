// LookupMX against dnsmasq on 127.0.0.53:53. Run in a network namespace of
// its own (run_in_own_namespace.sh inside the test harness), whose
// /etc/resolv.conf names 127.0.0.53, so the exchanger's name is checked
// through the same dnsmasq.
#include <gtest/gtest.h>

#include "mailserver/dns/mx_resolver.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

class Dnsmasq : public zelko::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    zelko::test::WriteFile(temp() / "mail_dns.inf", "127.0.0.53\r\n");
    m_dnsmasq = std::make_unique<zelko::test::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--keep-in-foreground",
        "--listen-address=127.0.0.53", "--bind-interfaces", "--port=53", "--pid-file=",
        "--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.9", "--local=/test/"});
    ASSERT_GT(m_dnsmasq->pid(), 0);
  }
  MxLookupSettings Settings() { return MxLookupSettings{temp().string(), m_counter, kDnsPort, 500ms}; }

  std::atomic<std::uint16_t> m_counter{1};
  std::unique_ptr<zelko::test::ChildProcess> m_dnsmasq;
};

TEST_F(Dnsmasq, FindsTheExchangerAndNothingForADomainWithoutOne) {
  std::string host;
  ASSERT_TRUE(zelko::test::WaitFor(
      [&] {
        host = LookupMX(Settings(), "example.test");
        return !host.empty();
      },
      10s));
  EXPECT_EQ(host, "mx.example.test");
  EXPECT_EQ(LookupMX(Settings(), "nomx.test"), "");
}

}  // namespace
}  // namespace zelko::mail
