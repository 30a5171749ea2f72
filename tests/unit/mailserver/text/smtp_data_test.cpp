// The data transfer form: where a client's data ends and whether it held a
// bare line end; what an exchanger is sent for any stored bytes.
#include "mailserver/text/smtp_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::mail {
namespace {

TEST(DataEndScannerTest, EndsAtTheFirstSequenceAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    bool atEnd;
    std::size_t kept;  // bytes of all pieces that belong to the message
    bool bare;
  };
  const Case cases[] = {
      {{"x\r\n.\r\n"}, true, 6, false},
      {{"x\r\n.", "\r\n"}, true, 6, false},
      {{"x\r", "\n", ".", "\r", "\n"}, true, 6, false},
      {{"\r\n.\r\n"}, true, 5, false},
      {{".\r\n"}, true, 3, false},  // the DATA line's CR LF comes first: an empty message
      {{".", "\r\nQUIT\r\n"}, true, 3, false},
      {{"..\r\n.\r\n"}, true, 7, false},
      {{"x\r\n.\r\nQUIT\r\n"}, true, 6, false},
      {{"x\r\n.\r\n", "more"}, true, 6, false},
      {{"x\r\n..\r\n.\r\n"}, true, 10, false},
      {{"x\n.\n"}, false, 4, true},
      {{"x\n.\r\n\r\n.\r\n"}, true, 10, true},
      {{"x\r\n.\n\r\n.\r\n"}, true, 10, true},
      {{"x\r", "y\r\n.\r\n"}, true, 8, true},
      {{"x\r\n.\r\n\n"}, true, 6, false},  // a bare LF after the end does not count
  };
  for (const Case& c : cases) {
    DataEndScanner scanner;
    std::size_t kept = 0;
    for (const auto& piece : c.pieces) kept += scanner.Feed(piece);
    const std::string name = ::testing::PrintToString(c.pieces);
    EXPECT_EQ(scanner.AtEnd(), c.atEnd) << name;
    EXPECT_EQ(kept, c.kept) << name;
    EXPECT_EQ(scanner.SawBareLineEnd(), c.bare) << name;
  }
}

std::string Encode(const std::string& file, std::size_t pieceSize) {
  TransferEncoder encoder;
  std::string out;
  for (std::size_t at = 0; at < file.size(); at += pieceSize) encoder.Feed(file.substr(at, pieceSize), out);
  encoder.Finish(out);
  return out;
}

// Whatever a stored file holds, the exchanger sees CR LF line ends and one
// end of data, whatever the pieces the file is read in.
TEST(TransferEncoderTest, SendsOnlyTransferForm) {
  struct Case {
    const char* name;
    std::string file;
    std::string wire;
  };
  const Case cases[] = {
      {"transfer form passes unchanged", "Subject: x\r\n\r\n..dot\r\nbody\r\n.\r\n",
       "Subject: x\r\n\r\n..dot\r\nbody\r\n.\r\n"},
      {"end added", "Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n.\r\n"},
      {"end added after a last line without its end", "body", "body\r\n.\r\n"},
      {"empty file", "", ".\r\n"},
      {"bare lf dot bare lf", "a\r\nb\n.\nMAIL FROM:<x@y>\r\n.\r\n", "a\r\nb\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
      {"bare lf dot crlf", "a\r\nb\n.\r\nMAIL FROM:<x@y>\r\n.\r\n", "a\r\nb\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
      {"crlf dot bare lf", "a\r\n.\nMAIL FROM:<x@y>\r\n.\r\n", "a\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
      {"bare cr dot bare cr", "a\r.\rMAIL\r\n.\r\n", "a\r\n..\r\nMAIL\r\n.\r\n"},
      {"dotted line after a bare lf stuffed", "a\n.x\r\n.\r\n", "a\r\n..x\r\n.\r\n"},
      {"dotted line after crlf as the client sent it", "a\r\n.x\r\n.\r\n", "a\r\n.x\r\n.\r\n"},
      {"nothing after the first end", "a\r\n.\r\nMAIL FROM:<x@y>\r\nDATA\r\nforged\r\n.\r\n", "a\r\n.\r\n"},
      {"end as the first line", ".\r\nMAIL FROM:<x@y>\r\n", ".\r\n"},
      {"file ends in a dot line", "a\r\n.", "a\r\n..\r\n.\r\n"},
      {"file ends in a bare cr", "a\r", "a\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{256}}) {
      EXPECT_EQ(Encode(c.file, piece), c.wire) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace zelko::mail
