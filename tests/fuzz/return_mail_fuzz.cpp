// libFuzzer target: arbitrary bytes as a message and its log for the
// non-delivery report builder.
//
// Input: the message, a zero byte, then the log (no zero byte: all of it is
// the message). The report is made of lines ended by CR LF, so every LF in it
// follows a CR, and a non-empty report ends with CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailserver/queue/return_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t split = bytes.find('\0');
  std::string_view message = bytes.substr(0, split);
  std::string_view log = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);

  std::string report = zelko::mail::BuildReturnMail(message, log, "postmaster@mail.test", "sender@client.test");
  for (std::size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at + 1))
    if (at == 0 || report[at - 1] != '\r') std::abort();
  if (!report.empty() && !report.ends_with("\r\n")) std::abort();
  return 0;
}
