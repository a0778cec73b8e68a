/*
 * Formats the update's verdict line, prints it with a line break and stores it as the run's
 * outcome, clearing any write code or first difference left by an earlier verdict.
 */
#include "core/verdict.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace bbflash {

void Verdict::Say(Console& out, UpdateOutcome said, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  // This pass only measures, and it consumes args, hence the copy that the writing pass uses.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (n > 0) {
    std::vector<char> text(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    line.assign(text.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
  out.Write(line + "\n");
  Note(said, std::move(line));
}

void Verdict::Note(UpdateOutcome said, std::string line) {
  outcome = said;
  reason = std::move(line);
  code = 0;
  first_difference.reset();
}

}  // namespace bbflash
