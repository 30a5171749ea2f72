// The status page names the folder, the port and the users, escaped.
#include "webserver/status_page.h"

#include <gtest/gtest.h>

namespace zelko::web {
namespace {

// The folder and port appear in cells with fixed ids, and the users appear as list items, one per
// line, in the order given.
TEST(StatusPage, ListsFolderPortAndUsers) {
  std::string page = RenderStatusPage("/srv/my zelko", 8080, std::vector<std::string>{"alice", "sysop"}, "");
  EXPECT_NE(page.find("<td id=\"folder\">/srv/my zelko</td>"), std::string::npos);
  EXPECT_NE(page.find("<td id=\"port\">8080</td>"), std::string::npos);
  EXPECT_NE(page.find("<li>alice</li>\n<li>sysop</li>"), std::string::npos);
}

// EscapeHtml replaces all five HTML-special characters. The page escapes both the folder and the
// user names, so no raw tag from outside survives anywhere in the output.
TEST(StatusPage, EscapesWhatComesFromOutside) {
  EXPECT_EQ(EscapeHtml("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  std::string page = RenderStatusPage("/srv/<x>", 80, std::vector<std::string>{"<script>"}, "");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<li>&lt;script&gt;</li>"), std::string::npos);
}

// With no user list, the given reason is shown in its own paragraph and no list element is
// written.
TEST(StatusPage, SaysWhyTheUsersAreMissing) {
  std::string page = RenderStatusPage("/srv/z", 80, std::nullopt, "user file damaged");
  EXPECT_NE(page.find("<p id=\"user-error\">user file damaged</p>"), std::string::npos);
  EXPECT_EQ(page.find("<ul"), std::string::npos);
}

TEST(StatusPage, IsShownToClientsOnThisMachineOnly) {
  struct Case {
    std::string remote, local;
    bool shown;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},  {"127.0.0.1", "127.0.1.1", true},   {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.8", "192.0.2.7", false}, {"10.127.0.1", "192.0.2.7", false}, {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalClient(c.remote, c.local), c.shown) << c.remote << " -> " << c.local;
}

}  // namespace
}  // namespace zelko::web
