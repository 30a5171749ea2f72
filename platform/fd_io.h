// Writing to a file descriptor.
#pragma once

#include <string_view>

namespace zelko {

// Writes all of `bytes`, again after a short write or an interrupted one;
// false when a write fails or writes nothing. Async-signal-safe (no
// allocation), so a forked child may use it before exec.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace zelko
