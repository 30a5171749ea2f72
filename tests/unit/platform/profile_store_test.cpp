/*
 * Tests the profile store, which keeps registry-shaped keys as folders under a root and each value
 * as a file named after it. The cases cover a read of an absent value, which gives the default and
 * creates the key's folder, and a write, which replaces the whole text. An empty text is kept
 * apart from an absent one, and the root is chosen from the environment. Enumeration lists values
 * in name order, leaves out temporary files and refuses names that leave the key. Two helper
 * processes writing and reading one value at once show that a reader never sees mixed text.
 */
#include "platform/profile_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

// Keys of the same shape as the system's own; the store knows no names.
constexpr std::string_view kServerListKey = "HKEY_CURRENT_USER/Software/Test/LIST";
constexpr std::string_view kCabKey = "HKEY_CURRENT_USER/Software/Test/cab";

class ProfileStoreTest : public test::TempDirTest {};

// A read that misses still creates the key's folder, unlike Enumerate below.
TEST_F(ProfileStoreTest, AbsentValueReadsAsDefaultAndCreatesTheKey) {
  ProfileStore store(registryRoot());
  EXPECT_EQ(store.Read(kServerListKey, "S01", "FIRST"), "FIRST");
  EXPECT_TRUE(std::filesystem::is_directory(registryRoot() / "HKEY_CURRENT_USER/Software/Test/LIST"));
}

// The shorter second text leaves the file holding only "EMPTY", with no tail of the longer first
// one.
TEST_F(ProfileStoreTest, WriteReplacesTheWholeValue) {
  ProfileStore store(registryRoot());
  ASSERT_TRUE(store.Write(kServerListKey, "S01", "/srv/a;80;long description"));
  ASSERT_TRUE(store.Write(kServerListKey, "S01", "EMPTY"));
  EXPECT_EQ(store.Read(kServerListKey, "S01", "FIRST"), "EMPTY");
  EXPECT_EQ(test::ReadFile(registryRoot() / std::string(kServerListKey) / "S01"), "EMPTY");
}

// An empty stored text reads back as "", not as the default.
TEST_F(ProfileStoreTest, EmptyValueIsNotAbsent) {
  ProfileStore store(registryRoot());
  ASSERT_TRUE(store.Write(kCabKey, "source", ""));
  EXPECT_EQ(store.Read(kCabKey, "source", "FIRST"), "");
}

// With ZELKO_REGISTRY_ROOT unset, the root falls back to XDG_CONFIG_HOME followed by
// zelko/registry.
TEST_F(ProfileStoreTest, ForCurrentUserFollowsTheEnvironment) {
  EXPECT_EQ(ProfileStore::DefaultRoot(), registryRoot());
  const test::ScopedEnv registryRoot("ZELKO_REGISTRY_ROOT", std::nullopt);
  const test::ScopedEnv configHome("XDG_CONFIG_HOME", temp().string());
  EXPECT_EQ(ProfileStore::DefaultRoot(), temp() / "zelko" / "registry");
}

// The values are written S02 first, yet come back as S01 then S02. The file named like a
// temporary, ".~tmp-S03.abcdef", is not listed.
TEST_F(ProfileStoreTest, EnumerateListsValuesInNameOrderAndSkipsTemporaryFiles) {
  ProfileStore store(registryRoot());
  EXPECT_FALSE(store.Enumerate(kServerListKey).has_value());  // reading never creates
  EXPECT_FALSE(std::filesystem::exists(registryRoot() / std::string(kServerListKey)));
  ASSERT_TRUE(store.Write(kServerListKey, "S02", "two"));
  ASSERT_TRUE(store.Write(kServerListKey, "S01", "one"));
  test::WriteFile(registryRoot() / std::string(kServerListKey) / ".~tmp-S03.abcdef", "half");
  auto values = store.Enumerate(kServerListKey);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], std::make_pair(std::string("S01"), std::string("one")));
  EXPECT_EQ((*values)[1], std::make_pair(std::string("S02"), std::string("two")));
}

// An empty name, "." and "..", and any name with a slash are refused, so that no write lands
// outside the key's folder.
TEST_F(ProfileStoreTest, RefusesValueNamesThatLeaveTheKey) {
  ProfileStore store(registryRoot());
  for (const char* name : {"", ".", "..", "../S01", "a/b"}) {
    EXPECT_FALSE(store.Write(kServerListKey, name, "x")) << name;
  }
}

// Two processes hammer one value: the reader must only ever see a whole old
// or a whole new text.
TEST_F(ProfileStoreTest, ConcurrentWriterAndReaderNeverSeeAMix) {
  std::string root = registryRoot().string();
  auto spawn = [&](const char* mode, const char* count) {
    // The child runs the hammer helper, and it leaves with 127 if the exec fails, so that it never
    // goes on into the rest of the test.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(HAMMER_PATH, HAMMER_PATH, mode, root.c_str(), count, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  // The writer alternates texts of 8192 and 4096 bytes 400 times while the reader reads 4000
  // times. The reader fails on any other text, and before the first write it accepts the default,
  // "EMPTY".
  pid_t writer = spawn("write", "400");
  pid_t reader = spawn("read", "4000");
  int writerStatus = 0, readerStatus = 0;
  ::waitpid(writer, &writerStatus, 0);
  ::waitpid(reader, &readerStatus, 0);
  EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0);
  EXPECT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0);
  auto values = ProfileStore(registryRoot()).Enumerate(kServerListKey);
  ASSERT_TRUE(values.has_value());
  // S01 is the only value, so every write replaced the file in full and left no temporary behind.
  EXPECT_EQ(values->size(), 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace zelko
