/*
 * Print formats into a 256-byte stack buffer and, only when the text does not fit, formats it
 * again into a heap buffer of exact size. It then hands the text to Write. Lines splits the
 * captured text at each LF.
 */
#include "core/console.h"

#include <cstdarg>
#include <vector>

namespace bbflash {

void Console::Print(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The copy is needed because the first vsnprintf uses up args, and the second pass needs them
  // again.
  va_copy(again, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // On a formatting error, nothing is written.
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    Write(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  // The extra byte is for the NUL: 300 characters need 301 bytes.
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  Write(std::string_view(big.data(), static_cast<std::size_t>(n)));
}

std::vector<std::string> StringConsole::Lines() const {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text_.size();) {
    const std::size_t nl = text_.find('\n', at);
    lines.push_back(text_.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    // A trailing LF moves at to the end of the text, so no empty last line is added.
    at = nl == std::string::npos ? text_.size() : nl + 1;
  }
  return lines;
}

}  // namespace bbflash
