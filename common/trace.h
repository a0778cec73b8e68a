#pragma once
// A record of every hardware access of a run, one line each:
//
//   TIME OP TARGET WIDTH VALUE
//
// TIME is the time in nanoseconds once the access is done (the virtual time on
// the simulated PC, the time since start on a real one); fields that do not
// apply are "-". See README.md ("Trace format") for the operations. Shared by
// the simulated PC and the Linux platform; the updater never uses it.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bbflash::common {

using Nanos = std::uint64_t;

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                    std::string_view value) = 0;
};

// Writes the lines to a file (or stream) as they come.
class FileTrace final : public TraceSink {
 public:
  explicit FileTrace(std::FILE* file) : file_(file) {}
  void Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
            std::string_view value) override;

 private:
  std::FILE* file_;
};

// Keeps the lines in memory (tests).
class StringTrace final : public TraceSink {
 public:
  void Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
            std::string_view value) override;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "0x%0*X" with the digits of the width (1, 2 or 4 bytes).
[[nodiscard]] std::string HexOfWidth(std::uint32_t value, unsigned width);
[[nodiscard]] std::string Hex(std::uint32_t value);

}  // namespace bbflash::common
