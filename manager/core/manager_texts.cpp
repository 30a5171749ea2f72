// The one filler of the manager's formats; see manager_texts.h.
#include "manager/core/manager_texts.h"

namespace zelko {

std::string FormatText(std::string_view format, int number) {
  std::string text(format);
  // Only the first "%d" is filled; a format without one comes back unchanged.
  std::string::size_type at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

std::string FormatText(std::string_view format, std::string_view value, int number) {
  std::string text(format);
  std::string::size_type at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  at = text.find("%d", at == std::string::npos ? 0 : at + value.size());
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

}  // namespace zelko
