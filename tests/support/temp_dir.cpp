/*
 * Creates and removes per-test folders and reads or writes whole files. TempDir fills a mkdtemp
 * pattern under TMPDIR, or under /tmp when that is unset or empty, and throws if creation fails;
 * TempDirTest points ZELKO_REGISTRY_ROOT into the folder for one test.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelko::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelko-test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_path, ec);
}

void TempDirTest::SetUp() {
  m_dir = std::make_unique<TempDir>();
  m_registryRoot.emplace("ZELKO_REGISTRY_ROOT", registryRoot().string());
}

void TempDirTest::TearDown() {
  // The variable gets its old value back before the folder it named is deleted.
  m_registryRoot.reset();
  m_dir.reset();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace zelko::test
