// JSON string literals; see json_text.h.
#include "manager/cli/json_text.h"

#include <cstdio>

namespace zelko::cli {

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
          json += escaped;
        } else {
          json += static_cast<char>(ch);
        }
    }
  }
  return json + "\"";
}

}  // namespace zelko::cli
