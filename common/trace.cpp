#include "common/trace.h"

#include <array>
#include <cstring>

namespace bbflash::common {
namespace {

constexpr std::array<std::string_view, TraceKindCount> KindNames = {
    "pci-read", "pci-write", "mem-read", "mem-write", "io-read", "io-write", "map",     "unmap",
    "time",     "date",      "wait-ms",  "clock-ms",  "key",     "restart",  "reset",   "console",
    "end",
};

constexpr char HexDigits[] = "0123456789ABCDEF";

// `pattern` with `*` standing for any run of characters.
bool Matches(std::string_view pattern, std::string_view name) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  const std::string_view head = pattern.substr(0, star);
  if (name.substr(0, head.size()) != head) return false;
  const std::string_view rest = pattern.substr(star + 1);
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
    out.append(f.empty() ? std::string_view("-") : f);
  }
  out += '\n';
}

}  // namespace

std::string_view TraceKindName(TraceKind kind) { return KindNames[static_cast<unsigned>(kind)]; }

bool ParseTraceKinds(std::string_view list, TraceKinds& kinds, std::string& bad) {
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
  switch (op.size()) {
    case 3: return op == "key";
    case 4: return op == "time" || op == "date";
    case 7: return op == "io-read";
    case 8: return op == "pci-read" || op == "mem-read" || op == "clock-ms";
    default: return false;
  }
}

// ---------------------------------------------------------------- FileTrace
char* FileTrace::Room(std::size_t n) {
  if (used_ + n > Capacity) Flush();
  return buffer_.get() + used_;
}

namespace {

// Everything of a line after its time: " OP TARGET WIDTH VALUE\n".
std::size_t FieldsLength(std::string_view op, std::string_view target, std::string_view width,
                         std::string_view value) {
  std::size_t n = 1;
  for (std::string_view f : {op, target, width, value}) n += 1 + (f.empty() ? 1 : f.size());
  return n;
}

char* PutFields(char* p, std::string_view op, std::string_view target, std::string_view width,
                std::string_view value) {
  for (std::string_view f : {op, target, width, value}) {
    *p++ = ' ';
    if (f.empty()) {
      *p++ = '-';
    } else {
      f.copy(p, f.size());
      p += f.size();
    }
  }
  *p++ = '\n';
  return p;
}

}  // namespace

void FileTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                     std::string_view value) {
  const std::size_t n = 20 + FieldsLength(op, target, width, value);
  if (n > LongestLine) {
    Flush();
    std::string line;
    char digits[24];
    AppendLine(line, DecimalTo(digits, time), op, target, width, value);
    std::fwrite(line.data(), 1, line.size(), file_);
    return;
  }
  char* const start = Room(n);
  char* p = start + DecimalTo(start, time).size();
  p = PutFields(p, op, target, width, value);
  used_ += static_cast<std::size_t>(p - start);
}

void FileTrace::Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op,
                       std::string_view target, std::string_view width, std::string_view value) {
  const std::size_t rest = FieldsLength(op, target, width, value);
  if (20 + rest > LongestLine) {
    TraceSink::Repeat(first, step, count, op, target, width, value);
    return;
  }
  // The fields once; each line is its time and a copy of them.
  char fields[LongestLine];
  PutFields(fields, op, target, width, value);
  for (std::uint64_t i = 0; i < count; ++i) {
    char* const start = Room(20 + rest);
    char* p = start + DecimalTo(start, first + i * step).size();
    std::memcpy(p, fields, rest);
    used_ += static_cast<std::size_t>(p + rest - start);
  }
}

void FileTrace::Flush() {
  if (used_ != 0) std::fwrite(buffer_.get(), 1, used_, file_);
  used_ = 0;
}

void StringTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                       std::string_view value) {
  char digits[24];
  AppendLine(text_, DecimalTo(digits, time), op, target, width, value);
}

// ---------------------------------------------------------------- FoldingTrace
bool FoldingTrace::Same(std::string_view op, std::string_view target, std::string_view width,
                        std::string_view value) const {
  // The value and the target differ most often: compared first.
  return count_ != 0 && value == value_ && target == target_ && op == op_ && width == width_;
}

void FoldingTrace::Hold(Nanos time, std::uint64_t count, std::string_view op, std::string_view target,
                        std::string_view width, std::string_view value) {
  count_ = count;
  last_ = time;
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
  const Nanos last = first + (count - 1) * step;
  if (Same(op, target, width, value)) {
    count_ += count;
    last_ = last;
    return;
  }
  Flush();
  if (IsPollKind(op)) {
    Hold(last, count, op, target, width, value);
  } else if (count == 1) {
    out_.Line(first, op, target, width, value);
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
    std::string value = value_.empty() ? std::string("-") : value_;
    value += " x";
    value.append(DecimalTo(digits, count_));
    out_.Line(last_, op_, target_, width_, value);
  }
  count_ = 0;
}

// ---------------------------------------------------------------- numbers
std::string_view HexOfWidthTo(char* buf, std::uint32_t value, unsigned width) {
  const unsigned digits = width >= 4 ? 8 : width == 0 ? 1 : width * 2;
  // "%0*X": at least `digits` digits, more when the value needs them.
  const unsigned needed = value == 0 ? 1 : (32 - static_cast<unsigned>(__builtin_clz(value)) + 3) / 4;
  const unsigned n = needed > digits ? needed : digits;
  buf[0] = '0';
  buf[1] = 'x';
  char* p = buf + 2 + n;
  for (unsigned i = 0; i < n; ++i) {
    *--p = HexDigits[value & 0xFu];
    value >>= 4;
  }
  return {buf, 2 + n};
}

std::string_view HexTo(char* buf, std::uint32_t value) { return HexOfWidthTo(buf, value, 0); }

namespace {

constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void PutPair(char* p, std::uint32_t v) {
  p[0] = DigitPairs[2 * v];
  p[1] = DigitPairs[2 * v + 1];
}

// Exactly eight digits of v (< 10^8), leading zeros included.
void PutEight(char* p, std::uint32_t v) {
  const std::uint32_t high = v / 10000;
  const std::uint32_t low = v % 10000;
  PutPair(p, high / 100);
  PutPair(p + 2, high % 100);
  PutPair(p + 4, low / 100);
  PutPair(p + 6, low % 100);
}

// The digits of v (< 10^8) without leading zeros; returns how many.
std::size_t PutUpToEight(char* p, std::uint32_t v) {
  std::size_t n = 1;
  for (std::uint32_t bound = 10; n < 8 && v >= bound; bound *= 10) ++n;
  char* q = p + n;
  while (v >= 100) {
    q -= 2;
    PutPair(q, v % 100);
    v /= 100;
  }
  if (v >= 10) {
    PutPair(q - 2, v);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return n;
}

}  // namespace

std::string_view DecimalTo(char* buf, std::uint64_t value) {
  // In pieces of eight digits, so that the work is 32-bit.
  constexpr std::uint64_t E8 = 100'000'000;
  if (value < E8) return {buf, PutUpToEight(buf, static_cast<std::uint32_t>(value))};
  const auto low = static_cast<std::uint32_t>(value % E8);
  const std::uint64_t rest = value / E8;
  std::size_t n = 0;
  if (rest < E8) {
    n = PutUpToEight(buf, static_cast<std::uint32_t>(rest));
  } else {
    n = PutUpToEight(buf, static_cast<std::uint32_t>(rest / E8));  // at most four digits
    PutEight(buf + n, static_cast<std::uint32_t>(rest % E8));
    n += 8;
  }
  PutEight(buf + n, low);
  return {buf, n + 8};
}

std::string HexOfWidth(std::uint32_t value, unsigned width) {
  char buf[16];
  return std::string(HexOfWidthTo(buf, value, width));
}

std::string Hex(std::uint32_t value) {
  char buf[16];
  return std::string(HexTo(buf, value));
}

}  // namespace bbflash::common
