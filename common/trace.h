#pragma once
// A record of every hardware access of a run, one line each:
//
//   TIME OP TARGET WIDTH VALUE
//
// TIME is the time in nanoseconds once the access is done (the virtual time on
// the simulated PC, the time since start on a real one); fields that do not
// apply are "-". See bbflash-sim(1), TRACE FORMAT, for the operations. Shared by
// the simulated PC and the Linux platform; the updater never uses it.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bbflash::common {

using Nanos = std::uint64_t;

// The kinds of line (the OP field), for choosing which ones a trace keeps.
enum class TraceKind : std::uint8_t {
  PciRead, PciWrite, MemRead, MemWrite, IoRead, IoWrite, Map, Unmap, Time, Date, WaitMs, ClockMs,
  Key, Restart, Reset, Console, End,
};
inline constexpr unsigned TraceKindCount = 17;
using TraceKinds = std::uint32_t;  // bit k: TraceKind k

inline constexpr std::array<std::string_view, TraceKindCount> TraceKindNames = {
    "pci-read", "pci-write", "mem-read", "mem-write", "io-read", "io-write", "map",     "unmap",
    "time",     "date",      "wait-ms",  "clock-ms",  "key",     "restart",  "reset",   "console",
    "end",
};
[[nodiscard]] constexpr std::string_view TraceKindName(TraceKind kind) {
  return TraceKindNames[static_cast<unsigned>(kind)];
}
[[nodiscard]] constexpr TraceKinds KindBit(TraceKind kind) { return TraceKinds{1} << static_cast<unsigned>(kind); }
inline constexpr TraceKinds AllTraceKinds = (TraceKinds{1} << TraceKindCount) - 1;
// What --trace writes unless told otherwise: every access, no console text.
inline constexpr TraceKinds DefaultTraceKinds = AllTraceKinds & ~KindBit(TraceKind::Console);

// Parses a comma-separated list of kind names, each of which may hold `*`
// (any run of characters): "pci-*,map,mem-write". Returns false (and names the
// offending item in `bad`) when an item matches no kind.
[[nodiscard]] bool ParseTraceKinds(std::string_view list, TraceKinds& kinds, std::string& bad);

// Reads whose repetition is a poll: identical lines of these kinds in a row
// may be folded into one.
[[nodiscard]] bool IsPollKind(std::string_view op);

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                    std::string_view value) = 0;
  // The same line `count` times, at first, first + step, ... (a poll the
  // machine stepped over in one go). Writes them one by one unless the sink
  // knows better.
  virtual void Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op,
                      std::string_view target, std::string_view width, std::string_view value) {
    for (std::uint64_t i = 0; i < count; ++i) Line(first + i * step, op, target, width, value);
  }
  // A memory access: the line "OP SPACE:0xADDRESS WIDTH VALUE", the address in
  // eight hex digits, WIDTH as AccessWidthName gives it and VALUE as
  // HexOfWidthTo gives it. Exactly what Line writes for those fields; a sink
  // that sees many of them may write them without building the fields first.
  virtual void Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address,
                      unsigned width, std::uint32_t value);
  // Puts every line written so far where it survives the process (before a
  // restart, say). Nothing to do for a sink that holds its lines in memory.
  virtual void Persist() {}
};

// Writes the lines to a file (or stream), buffered; the buffer goes out when
// full, on Flush and when the sink is destroyed.
class FileTrace final : public TraceSink {
 public:
  // By default as little held back as the stream's own buffer, so that a run
  // that ends without destroying the sink (a reboot) loses no more of its
  // trace than before, and a trace on standard output keeps its place beside
  // the console text. A trace file of its own may take a larger buffer: far
  // fewer writes for a long trace.
  static constexpr std::size_t DefaultBuffer = 4096;
  static constexpr std::size_t FileBuffer = 64 << 10;
  explicit FileTrace(std::FILE* file, std::size_t buffer = DefaultBuffer)
      : file_(file), capacity_(buffer < DefaultBuffer ? DefaultBuffer : buffer), buffer_(new char[capacity_]) {}
  ~FileTrace() override { Flush(); }
  FileTrace(const FileTrace&) = delete;
  FileTrace& operator=(const FileTrace&) = delete;
  void Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
            std::string_view value) override;
  void Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op, std::string_view target,
              std::string_view width, std::string_view value) override;
  void Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address, unsigned width,
              std::uint32_t value) override;
  void Flush();
  // Flush, then the stream's own buffer too.
  void Persist() override;

 private:
  static constexpr std::size_t LongestLine = 1024;  // longer lines go out on their own
  // Room for `n` more bytes (flushing first when needed).
  char* Room(std::size_t n);
  // The decimal digits of `time` at p (at most 20); returns their end.
  char* PutTime(char* p, Nanos time);
  void SetHigh(Nanos high);
  std::FILE* file_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  // The digits of the last time written but its last six (time / 10^6).
  Nanos high_ = ~Nanos{0};
  Nanos high_start_ = 0;  // high_ * 10^6 once set: no time from 10^6 on falls within a million of 0
  char high_digits_[20] = {};
  std::size_t high_length_ = 0;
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

// Folds runs of identical poll lines (same OP, TARGET, WIDTH and VALUE, one
// right after the other) into one line that ends with a sixth field "xN": the
// same access N times in a row, the last of them done at TIME. Every other
// line passes through unchanged. The held line goes out before the next
// different line, on Flush, and when the sink is destroyed.
class FoldingTrace final : public TraceSink {
 public:
  explicit FoldingTrace(TraceSink& out) : out_(out) {}
  ~FoldingTrace() override { Flush(); }
  FoldingTrace(const FoldingTrace&) = delete;
  FoldingTrace& operator=(const FoldingTrace&) = delete;
  void Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
            std::string_view value) override;
  void Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op, std::string_view target,
              std::string_view width, std::string_view value) override;
  void Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address, unsigned width,
              std::uint32_t value) override;
  void Flush();

 private:
  [[nodiscard]] bool Same(std::string_view op, std::string_view target, std::string_view width,
                          std::string_view value) const;
  void Hold(Nanos time, std::uint64_t count, std::string_view op, std::string_view target,
            std::string_view width, std::string_view value);

  TraceSink& out_;
  std::uint64_t count_ = 0;  // 0: nothing held
  Nanos last_ = 0;
  // The held line: an access as its numbers (op_ and space_ in words), or
  // any other line as its four fields.
  bool held_access_ = false;
  std::uint32_t address_ = 0;
  unsigned access_width_ = 0;
  std::uint32_t access_value_ = 0;
  std::string space_;
  std::string op_, target_, width_, value_;
};

// "0x%0*X" with the digits of the width (1, 2 or 4 bytes).
[[nodiscard]] std::string HexOfWidth(std::uint32_t value, unsigned width);
[[nodiscard]] std::string Hex(std::uint32_t value);

// The same into a caller's buffer (at least 11 bytes), without allocating.
std::string_view HexOfWidthTo(char* buf, std::uint32_t value, unsigned width);
// An access's width as its line shows it: "1", "2", "4", or "?" for any other.
[[nodiscard]] constexpr std::string_view AccessWidthName(unsigned width) {
  return width == 1 ? "1" : width == 2 ? "2" : width == 4 ? "4" : "?";
}
// An access's target, "SPACE:0xADDRESS", into a buffer of at least space.size() + 11 bytes.
std::string_view AccessTargetTo(char* buf, std::string_view space, std::uint32_t address);
std::string_view HexTo(char* buf, std::uint32_t value);
// Decimal digits of `value` into a buffer of at least 20 bytes.
std::string_view DecimalTo(char* buf, std::uint64_t value);

}  // namespace bbflash::common
