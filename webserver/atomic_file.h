// Whole-file writes that a reader never sees half done: the text goes to a
// temporary file beside the target, is flushed to disk and renamed over it.
// The manager polls for the start report and reads the pid files at any
// moment, so every file it reads is written this way.
#pragma once

#include <filesystem>
#include <string>

namespace zelko::web {

// False with *error (when not null) if the file could not be written; no
// temporary file is left behind then.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text, std::string* error);

}  // namespace zelko::web
