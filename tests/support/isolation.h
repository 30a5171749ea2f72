// Tests that listen, resolve this machine's name or probe its own address
// run only inside the isolation harness (scripts/isolate.sh): a private
// network namespace whose loopback carries 127.0.1.1, the address this
// machine's name maps to there. Outside it they are skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelko::test {

// Why this process is not inside the harness; nothing when it is.
std::optional<std::string> IsolationMissing();

}  // namespace zelko::test

// Skips the current test (from its body or its fixture's SetUp) outside the
// isolation harness.
#define ZELKO_REQUIRE_ISOLATION()                                   \
  do {                                                              \
    if (auto zelkoWhy = ::zelko::test::IsolationMissing())          \
      GTEST_SKIP() << "needs the isolation harness: " << *zelkoWhy; \
  } while (false)
