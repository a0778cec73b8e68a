/*
 * Formats the simulator's trace lines, picks trace kinds from a comma-separated pattern list, and
 * folds repeated poll lines. FileTrace buffers lines and writes them to a file in chunks, and
 * StringTrace keeps them in memory. FoldingTrace sits in front of another sink: it holds one
 * poll-kind line and counts identical successors, then emits them as a single line stamped with
 * the last time and suffixed " xN". Other kinds go straight through, but only after any held line
 * is flushed, so output order follows call order.
 */
#include "sim/trace.h"

#include <array>

namespace bbflash::sim {
namespace {

// Entry k must be the name of TraceKind value k: TraceKindName indexes this array by the enum's
// value, and ParseTraceKinds sets bit k for entry k.
constexpr std::array<std::string_view, TraceKindCount> KindNames = {
    "pci-read", "pci-write", "mem-read", "mem-write", "io-read", "io-write", "map",     "unmap",
    "time",     "date",      "wait-ms",  "clock-ms",  "key",     "restart",  "reset",   "console",
    "end",
};

constexpr char HexDigits[] = "0123456789ABCDEF";

// `pattern` with `*` standing for any run of characters.
bool Matches(std::string_view pattern, std::string_view name) {
  const std::size_t star = pattern.find('*');
  // With no star the match is exact.
  if (star == std::string_view::npos) return pattern == name;
  const std::string_view head = pattern.substr(0, star);
  // Any text before the first star must be a literal prefix of the name.
  if (name.substr(0, head.size()) != head) return false;
  const std::string_view rest = pattern.substr(star + 1);
  // Tries every split of the rest of the name, so later stars match recursively and a star may
  // match nothing: "pci-*" matches "pci-read" once i reaches the end and the empty rest matches
  // the empty tail, and "*-read" matches all three read kinds.
  for (std::size_t i = head.size(); i <= name.size(); ++i) {
    if (Matches(rest, name.substr(i))) return true;
  }
  return false;
}

void AppendLine(std::string& out, std::string_view time, std::string_view op, std::string_view target,
                std::string_view width, std::string_view value) {
  out.append(time);
  for (std::string_view f : {op, target, width, value}) {
    out += ' ';
    // An empty field becomes "-", so every line keeps five space-separated fields.
    out.append(f.empty() ? std::string_view("-") : f);
  }
  out += '\n';
}

}  // namespace

std::string_view TraceKindName(TraceKind kind) { return KindNames[static_cast<unsigned>(kind)]; }

bool ParseTraceKinds(std::string_view list, TraceKinds& kinds, std::string& bad) {
  // An empty list, an empty item (as from a trailing comma) or a pattern that names nothing fails
  // and reports that item in bad; kinds may already hold bits from earlier items. For example,
  // "mem-*,key" sets the mem-read, mem-write and key bits.
  kinds = 0;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    TraceKinds matched = 0;
    for (unsigned k = 0; k < TraceKindCount; ++k) {
      if (Matches(item, KindNames[k])) matched |= TraceKinds{1} << k;
    }
    if (matched == 0) {
      bad = std::string(item);
      return false;
    }
    kinds |= matched;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool IsPollKind(std::string_view op) {
  // These are the kinds FoldingTrace holds back so that identical repeats collapse into one line.
  return op == "pci-read" || op == "mem-read" || op == "io-read" || op == "time" || op == "date" ||
         op == "key" || op == "clock-ms";
}

// ---------------------------------------------------------------- FileTrace
void FileTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                     std::string_view value) {
  // 24 bytes hold the 20 digits of the largest 64-bit time.
  char digits[24];
  AppendLine(buffer_, DecimalTo(digits, time), op, target, width, value);
  // The buffer is written out once it is within 256 bytes of Capacity.
  if (buffer_.size() >= Capacity - 256) Flush();
}

void FileTrace::Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op,
                       std::string_view target, std::string_view width, std::string_view value) {
  // Everything after the time once, then copied behind each time.
  std::string rest;
  // An empty time leaves the rest starting with its separating space, ready to follow each time.
  AppendLine(rest, "", op, target, width, value);
  char digits[24];
  for (std::uint64_t i = 0; i < count; ++i) {
    buffer_.append(DecimalTo(digits, first + i * step));
    buffer_.append(rest);
    if (buffer_.size() >= Capacity - 256) Flush();
  }
}

void FileTrace::Flush() {
  if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  buffer_.clear();
}

void StringTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                       std::string_view value) {
  char digits[24];
  AppendLine(text_, DecimalTo(digits, time), op, target, width, value);
}

// ---------------------------------------------------------------- FoldingTrace
bool FoldingTrace::Same(std::string_view op, std::string_view target, std::string_view width,
                        std::string_view value) const {
  // When count_ is zero nothing is held, so nothing matches.
  return count_ != 0 && op == op_ && target == target_ && width == width_ && value == value_;
}

void FoldingTrace::Hold(Nanos time, std::uint64_t count, std::string_view op, std::string_view target,
                        std::string_view width, std::string_view value) {
  count_ = count;
  last_ = time;
  // The fields are copied into owned strings because the views passed in belong to the caller.
  op_.assign(op);
  target_.assign(target);
  width_.assign(width);
  value_.assign(value);
}

void FoldingTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                        std::string_view value) {
  Repeat(time, 0, 1, op, target, width, value);
}

void FoldingTrace::Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op,
                          std::string_view target, std::string_view width, std::string_view value) {
  if (count == 0) return;
  // The time of the final step; a folded line is stamped with this latest time.
  const Nanos last = first + (count - 1) * step;
  if (Same(op, target, width, value)) {
    // Extending a held run: three identical io-read lines at 10, 20 and 30 end up as one line at
    // 30 with value "... x3".
    count_ += count;
    last_ = last;
    return;
  }
  Flush();
  // Only poll kinds are held, so Same can only ever match a poll line; other lines are passed on
  // with their own steps.
  if (IsPollKind(op)) {
    Hold(last, count, op, target, width, value);
  } else {
    out_.Repeat(first, step, count, op, target, width, value);
  }
}

void FoldingTrace::Flush() {
  if (count_ == 0) return;
  if (count_ == 1) {
    out_.Line(last_, op_, target_, width_, value_);
  } else {
    char digits[24];
    // An empty value becomes "-" before the count is appended, so the count still reads as its own
    // suffix, as in "- x5".
    std::string value = value_.empty() ? std::string("-") : value_;
    value += " x";
    value.append(DecimalTo(digits, count_));
    out_.Line(last_, op_, target_, width_, value);
  }
  count_ = 0;
}

// ---------------------------------------------------------------- numbers
std::string_view HexOfWidthTo(char* buf, std::uint32_t value, unsigned width) {
  // Minimum digits: 8 for width 4 or more, 1 for width 0, otherwise 2 per byte. For example, width
  // 1 with value 0x123 keeps three digits, giving "0x123".
  const unsigned digits = width >= 4 ? 8 : width == 0 ? 1 : width * 2;
  buf[0] = '0';
  buf[1] = 'x';
  // "%0*X": at least `digits` digits, more when the value needs them.
  unsigned n = 8;
  while (n > digits && ((value >> (4 * (n - 1))) & 0xFu) == 0) --n;
  // buf needs room for "0x" plus up to 8 digits; it is not terminated.
  for (unsigned i = 0; i < n; ++i) buf[2 + i] = HexDigits[(value >> (4 * (n - 1 - i))) & 0xFu];
  return {buf, 2 + n};
}

std::string_view HexTo(char* buf, std::uint32_t value) { return HexOfWidthTo(buf, value, 0); }

std::string_view DecimalTo(char* buf, std::uint64_t value) {
  // Digits come out least significant first and are reversed into buf. The do-while gives "0" for
  // zero, and buf needs 20 bytes.
  char tmp[20];
  unsigned n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (unsigned i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return {buf, n};
}

std::string HexOfWidth(std::uint32_t value, unsigned width) {
  char buf[16];
  return std::string(HexOfWidthTo(buf, value, width));
}

std::string Hex(std::uint32_t value) {
  char buf[16];
  return std::string(HexTo(buf, value));
}

}  // namespace bbflash::sim
