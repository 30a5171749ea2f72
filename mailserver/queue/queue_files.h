// The file operations of the queue, one call each: the only way the queue
// writes, renames or removes a spool file. RealQueueFiles() does them on
// the disk (spool_io.h: whole-or-nothing, flushed); a test hands the queue
// one that fails a chosen call, to see that no failure loses a message.
// A failed call leaves errno set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

class QueueFiles {
 public:
  virtual ~QueueFiles() = default;
  // ReplaceFile: atomic, flushed; false leaves the old file.
  virtual bool Replace(const std::string& path, std::string_view bytes);
  // AppendToFile: appended and flushed.
  virtual bool Append(const std::string& path, std::string_view bytes);
  // WriteNewFile: a new file under the first free name, flushed.
  virtual std::optional<std::string> WriteNew(const std::string& folder,
                                              const std::function<std::optional<std::string>()>& makeName,
                                              std::string_view bytes);
  // rename(2), replacing `to`.
  virtual bool Rename(const std::string& from, const std::string& to);
  // unlink(2); true also when the file was not there.
  virtual bool Remove(const std::string& path);
};

QueueFiles& RealQueueFiles();

}  // namespace zelko::mail
