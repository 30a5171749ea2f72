// JSON string literals for qzctl's --json output.
#pragma once

#include <string>

namespace zelko::cli {

// `text` as a JSON string: quoted, with quotes, backslashes and control
// bytes escaped; other bytes as they are.
std::string JsonString(const std::string& text);

}  // namespace zelko::cli
