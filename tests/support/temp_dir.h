// Test fixture: a fresh temporary folder per test, with the profile store
// rooted inside it, so no test touches the real home folder or another test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace zelko::test {

// Creates a unique folder under $TMPDIR (or /tmp); removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Each test gets TempDir() and $ZELKO_REGISTRY_ROOT = <temp>/registry (the
// variable's earlier value back after TearDown).
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& temp() const { return m_dir->path(); }
  std::filesystem::path registryRoot() const { return temp() / "registry"; }

 private:
  std::unique_ptr<TempDir> m_dir;
  std::optional<ScopedEnv> m_registryRoot;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& data);

}  // namespace zelko::test
