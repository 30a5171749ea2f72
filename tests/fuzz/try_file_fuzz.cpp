// libFuzzer target: arbitrary bytes as a retry file.
//
// A record that is read must be complete, and (when no value holds a CR,
// which the line reader treats specially) written again and read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailserver/queue/try_file.h"

namespace {

bool HasCr(const zelko::mail::TryRecord& record) {
  for (const std::string* value : {&record.time, &record.from, &record.rcpt, &record.file})
    if (value->find('\r') != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = zelko::mail::ParseTryFile(bytes);
  if (!record) return 0;
  if (record->time.empty() || record->from.empty() || record->rcpt.empty() || record->file.empty()) std::abort();
  if (record->rcpt.size() > zelko::mail::kRcptWidth) std::abort();
  if (HasCr(*record)) return 0;
  auto text = zelko::mail::FormatTryFile(*record);
  auto again = zelko::mail::ParseTryFile(text.bytes);
  if (!text.complete || !again) std::abort();
  if (again->tryCount != record->tryCount || again->time != record->time || again->from != record->from ||
      again->rcpt != record->rcpt || again->file != record->file)
    std::abort();
  return 0;
}
