// What a request may reach: strict path decoding, the www boundary after
// symbolic links, byte ranges that never grow an answer past the file, and
// the head deadlines of slow clients.
#include "webserver/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "webserver/head_watch.h"

namespace zelko::web {
namespace {

namespace fs = std::filesystem;

// Percent escapes are decoded with hex digits in either case, so "%0d" and "%0A" are both read,
// and UTF-8 bytes such as "%C3%A9" pass through. Control bytes (NUL, tab, line feed, carriage
// return, DEL) are refused whether raw or escaped. A "%" without two hex digits, an empty path and
// a path not starting with "/" are refused too.
TEST(DecodeRequestPath, DecodesEscapesAndRefusesControlBytes) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/a%20b.html", "/a b.html"},
      {"/%2e%2e/x", "/../x"},  // decoded here, kept inside www by ResolveInWww
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/index.html%00.txt", std::nullopt},
      {"/a%0Ab", std::nullopt},
      {"/a%0db", std::nullopt},
      {"/a%09b", std::nullopt},
      {"/a%7fb", std::nullopt},
      {"/a\tb", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a%", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%zz", std::nullopt},
      {"", std::nullopt},
      {"index.html", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeRequestPath(c.raw), c.expected) << c.raw;
}

// The fixture supplies temp(), a scratch folder for each test in which the instance layout is
// built.
class ResolveInWwwTest : public test::TempDirTest {};

TEST_F(ResolveInWwwTest, OnlyRegularFilesWhoseRealPathLiesInsideWww) {
  fs::path www = temp() / "inst" / "www";
  fs::create_directories(www / "sub");
  fs::create_directories(temp() / "inst" / "data" / "system");
  test::WriteFile(www / "index.html", "home");
  test::WriteFile(www / "sub" / "index.html", "sub");
  test::WriteFile(www / "sub" / "page.html", "page");
  test::WriteFile(temp() / "inst" / "data" / "system" / "user.db", "secret");
  test::WriteFile(temp() / "wwwx.html", "beside");
  // Both folder links lead out of www, one to an absolute system folder and one by a relative path
  // to the instance's data folder; the cases below expect every path through them to be refused.
  fs::create_directory_symlink("/etc", www / "etc");
  fs::create_directory_symlink("../data", www / "d");
  // A link resolving to a file inside www is served as that file, while out.html points by
  // absolute path to a file outside www and is refused.
  fs::create_symlink("sub/page.html", www / "alias.html");  // inside: allowed
  fs::create_symlink((temp() / "wwwx.html").string(), www / "out.html");
  // The www folder and every expected result are passed through canonical(), so results match even
  // if the scratch folder itself lies behind a symbolic link.
  std::string real = fs::canonical(www).string();
  struct Case {
    std::string path;
    std::optional<fs::path> expected;
  };
  // "/" and "/sub/" map to the index.html of that folder, but "/sub" without the trailing slash
  // names a folder and is refused. Escaping upward with "..", directly or after a subfolder, is
  // refused as well.
  const Case cases[] = {
      {"/", www / "index.html"},
      {"/index.html", www / "index.html"},
      {"/sub/", www / "sub" / "index.html"},
      {"/alias.html", www / "sub" / "page.html"},
      {"/sub", std::nullopt},  // a folder
      {"/missing.html", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/d/system/user.db", std::nullopt},
      {"/../data/system/user.db", std::nullopt},
      {"/sub/../../data/system/user.db", std::nullopt},
      {"/../wwwx.html", std::nullopt},
      {"/out.html", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = ResolveInWww(real, c.path);
    if (c.expected)
      EXPECT_EQ(got, fs::canonical(*c.expected).string()) << c.path;
    else
      EXPECT_EQ(got, std::nullopt) << c.path;
  }
  // An empty www path refuses even a request for a file that would otherwise be served.
  EXPECT_EQ(ResolveInWww("", "/index.html"), std::nullopt);  // no www folder
}

// All cases use a 584-byte file. For example, "bytes=100-" gives offset 100 and length
// 584-100=484, and "bytes=-84" gives the last 84 bytes at offset 500. "500-9999" is clipped to the
// same 84 bytes, and a range covering every byte ("0-583" or "-1000") yields Whole.
TEST(ParseRange, OneMergedRangeOrTheWholeFile) {
  using Kind = ByteRange::Kind;
  struct Case {
    std::string header;
    Kind kind;
    std::uint64_t offset = 0, length = 0;
  };
  // A thousand copies of "0-1" and seventeen touching pairs 0-1, 2-3 … 32-33 would each merge into
  // one range, yet both expect Whole, so the number of listed ranges alone can make the header
  // ignored.
  std::string thousand = "bytes=0-1";
  for (int i = 1; i < 1000; ++i) thousand += ",0-1";
  std::string seventeen = "bytes=0-1";
  for (int i = 1; i < 17; ++i) seventeen += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i + 1);
  // An out-of-file range is dropped when another range is satisfiable ("600-700,0-1" gives 0-1).
  // An empty "bytes=" list counts as unsatisfiable, while a malformed range or another unit falls
  // back to Whole.
  const Case cases[] = {
      {"bytes=0-99", Kind::Part, 0, 100},
      {"bytes=100-", Kind::Part, 100, 484},
      {"bytes=-84", Kind::Part, 500, 84},
      {"bytes=-1000", Kind::Whole},
      {"bytes=0-583", Kind::Whole},
      {"bytes=500-9999", Kind::Part, 500, 84},
      {"bytes=0-1,1-5,6-9", Kind::Part, 0, 10},  // overlapping and touching: merged
      {"bytes=10-20, 0-12", Kind::Part, 0, 21},
      {"bytes=0-1,5-6", Kind::Whole},  // apart: the whole file
      {"bytes=600-700", Kind::Unsatisfiable},
      {"bytes=600-700,0-1", Kind::Part, 0, 2},
      {"bytes=5-1", Kind::Whole},  // malformed: ignored
      {"bytes=a-b", Kind::Whole},
      {"items=0-1", Kind::Whole},
      {"bytes=", Kind::Unsatisfiable},
      {thousand, Kind::Whole},
      {seventeen, Kind::Whole},
  };
  for (const Case& c : cases) {
    ByteRange range = ParseRange(c.header, 584);
    EXPECT_EQ(range.kind, c.kind) << c.header.substr(0, 40);
    if (c.kind == Kind::Part) {
      EXPECT_EQ(range.offset, c.offset) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
  // With a zero-length file no range can be satisfied.
  EXPECT_EQ(ParseRange("bytes=0-1", 0).kind, Kind::Unsatisfiable);
}

// The extension comes only from the last path component, so the dot in "a.b/README" does not
// count, and an unknown extension gives the generic binary type.
TEST(ContentTypeFor, ByExtensionWithoutRegardToCase) {
  EXPECT_STREQ(ContentTypeFor("/www/index.html"), "text/html");
  EXPECT_STREQ(ContentTypeFor("/www/STYLE.CSS"), "text/css");
  EXPECT_STREQ(ContentTypeFor("/www/a.b/README"), "application/octet-stream");
  EXPECT_STREQ(ContentTypeFor("/www/x.unknown"), "application/octet-stream");
}

// Three connections open at t0. One never sends a head, one sends a head and gets no response, and
// one's deadline restarts when its response ends at 8s. Only connections waiting for a head can
// become overdue.
TEST(HeadWatch, AHeadMustArriveWithinTheTimeOutOfTheConnectionOrTheLastResponse) {
  using namespace std::chrono_literals;
  HeadWatch watch;
  HeadWatch::Clock::time_point t0{};
  auto slow = watch.Open(10, t0);
  auto served = watch.Open(11, t0);
  auto keptAlive = watch.Open(12, t0);
  watch.HeadArrived(served);
  watch.HeadArrived(keptAlive);
  watch.ResponseDone(keptAlive, t0 + 8s);
  std::vector<int> shut;
  auto record = [&](int fd) { shut.push_back(fd); };
  // The deadline is inclusive: just before kHeadTimeout nothing is overdue, and exactly at it the
  // silent connection is.
  EXPECT_EQ(watch.ForOverdue(t0 + kHeadTimeout - 1ms, record), 0u);
  EXPECT_EQ(watch.ForOverdue(t0 + kHeadTimeout, record), 1u);
  EXPECT_EQ(shut, std::vector<int>{10});
  // At 30s only the kept-alive connection (deadline 8s plus kHeadTimeout) is reported. The count
  // returned covers that call alone.
  EXPECT_EQ(watch.ForOverdue(t0 + 30s, record), 1u);  // 10 is not shut down twice
  EXPECT_EQ(shut, (std::vector<int>{10, 12}));
  watch.Close(slow);
  watch.Close(served);
  watch.Close(keptAlive);
  // Close removes each entry, whatever state it was in.
  EXPECT_EQ(watch.size(), 0u);
}

}  // namespace
}  // namespace zelko::web
