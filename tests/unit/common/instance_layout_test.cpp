// The instance-folder layout: every path is the folder text followed by its
// fixed tail, so the web server, the manager, the mail server and zelko-user
// name the same files.
#include "common/instance_layout.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelko {
namespace {

TEST(InstanceLayout, PathsAreTheFolderTextAndAFixedTail) {
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> compose;
    const char* tail;
  };
  const Case cases[] = {
      {"data", DataFolderOf, "/data"},
      {"system", SystemFolderOf, "/data/system"},
      {"user file", UserFileOf, "/data/system/user.db"},
      {"mail", MailFolderOf, "/data/email"},
      {"parent pid", ParentPidFileOf, "/data/parent.pid"},
      {"child pid", ChildPidFileOf, "/data/child.pid"},
      {"stop request", StopRequestOf, "/data/system.end"},
      {"www", WwwFolderOf, "/www"},
  };
  for (const Case& c : cases) {
    for (std::string folder : {"/srv/i1", "/srv/i1/", "relative dir", "/srv/a b"}) {
      EXPECT_EQ(c.compose(folder), folder + c.tail) << c.what << " of " << folder;
    }
  }
}

}  // namespace
}  // namespace zelko
