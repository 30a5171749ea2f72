// Whole-file writes that a reader never sees half done: the bytes go to a
// temporary file beside the target, are flushed to disk and renamed over it,
// then the folder is flushed. Readers in other processes (the mail server
// reading the instance list, the manager polling a start report or a pid
// file) see the old or the new content, never a mix.
//
// Failures are values: false with *error (when not null) saying why; no
// temporary file is left behind then.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelko {

// The temporary file is named tempPrefix + the file's name + ".XXXXXX" in the
// same folder; a prefix beginning with "." keeps it out of listings that skip
// dot files. The file gets `mode`.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data, std::string* error,
                         std::string_view tempPrefix = ".", mode_t mode = 0644);

}  // namespace zelko
