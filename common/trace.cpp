#include "common/trace.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace bbflash::common {
namespace {

// Numbers are written with std::to_chars, but for the three that every line
// holds (an access's address and value, a time's last six digits): written
// from these tables they cost a fraction of what std::to_chars costs, and a
// traced run spends much of its time on them.

constexpr char HexDigits[] = "0123456789ABCDEF";

// The two hex digits of every byte, "000102...FF".
constexpr std::array<char, 512> HexPairs = [] {
  std::array<char, 512> pairs{};
  for (unsigned b = 0; b < 256; ++b) {
    pairs[2 * b] = HexDigits[b >> 4];
    pairs[2 * b + 1] = HexDigits[b & 0xFu];
  }
  return pairs;
}();

// The three digits of every number below 1000, four bytes apart ("000", "001", ...).
constexpr std::array<char, 4000> DigitTriples = [] {
  std::array<char, 4000> triples{};
  for (unsigned v = 0; v < 1000; ++v) {
    triples[4 * v] = static_cast<char>('0' + v / 100);
    triples[4 * v + 1] = static_cast<char>('0' + v / 10 % 10);
    triples[4 * v + 2] = static_cast<char>('0' + v % 10);
  }
  return triples;
}();

// Exactly six digits of v (< 10^6) at p; writes seven bytes, the last of them
// for the caller to overwrite.
void PutSixPlusOne(char* p, std::uint32_t v) {
  const std::uint32_t high = v / 1000;
  std::memcpy(p, &DigitTriples[4 * high], 4);
  std::memcpy(p + 3, &DigitTriples[4 * (v - high * 1000)], 4);
}

// The hex digits of v, in capitals, at least `digits` of them (zeros in
// front), at p; returns their end. std::to_chars writes small letters: bit
// 0x40 is set in 'a' to 'f' and in no digit, and clearing bit 0x20 wherever it
// is turns them into capitals. Out of line, so that the common cases of
// HexOfWidthTo stay lean, and flattened, so that std::to_chars is inlined here
// with its base known.
[[gnu::noinline, gnu::flatten]] char* PutHex(char* p, std::uint32_t v, unsigned digits) {
  const unsigned needed = v == 0 ? 1 : (static_cast<unsigned>(std::bit_width(v)) + 3) / 4;
  const unsigned zeros = needed < digits ? digits - needed : 0;
  std::memset(p, '0', zeros);
  char* const start = p + zeros;
  (void)std::to_chars(start, start + needed, v, 16);  // room for exactly the digits: no error
  for (unsigned i = 0; i < needed; ++i) start[i] = static_cast<char>(start[i] & ~((start[i] & 0x40) >> 1));
  return start + needed;
}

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

bool ParseTraceKinds(std::string_view list, TraceKinds& kinds, std::string& bad) {
  kinds = 0;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    TraceKinds matched = 0;
    for (unsigned k = 0; k < TraceKindCount; ++k) {
      if (Matches(item, TraceKindNames[k])) matched |= TraceKinds{1} << k;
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
  if (used_ + n > capacity_) Flush();
  return buffer_.get() + used_;
}

namespace {

// Everything of a line after its time: " OP TARGET WIDTH VALUE\n".
std::size_t FieldLength(std::string_view f) { return f.empty() ? 1 : f.size(); }

std::size_t FieldsLength(std::string_view op, std::string_view target, std::string_view width,
                         std::string_view value) {
  return 5 + FieldLength(op) + FieldLength(target) + FieldLength(width) + FieldLength(value);
}

// n bytes from src to dst; the fields are short, so the common sizes are
// copied in place with at most two overlapping loads instead of a call.
[[gnu::always_inline]] inline void CopyShort(char* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a = 0, b = 0;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n >= 2 && n < 4) {
    std::uint16_t a = 0, b = 0;
    std::memcpy(&a, src, 2);
    std::memcpy(&b, src + n - 2, 2);
    std::memcpy(dst, &a, 2);
    std::memcpy(dst + n - 2, &b, 2);
  } else if (n < 2) {
    if (n == 1) dst[0] = src[0];
  } else {
    std::memcpy(dst, src, n);
  }
}

// "SPACE:0xADDRESS" at p; returns its end.
[[gnu::always_inline]] inline char* PutAccessTarget(char* p, std::string_view space, std::uint32_t address) {
  CopyShort(p, space.data(), space.size());
  p += space.size();
  p[0] = ':';
  p[1] = '0';
  p[2] = 'x';
  p += 3;
  for (unsigned i = 0; i < 4; ++i) std::memcpy(p + 6 - 2 * i, &HexPairs[2 * ((address >> (8 * i)) & 0xFFu)], 2);
  return p + 8;
}

// "SPACE:0xADDRESS" as a string, for the paths that compare or pass fields.
std::string AccessTarget(std::string_view space, std::uint32_t address) {
  std::string target(space.size() + 11, '\0');
  PutAccessTarget(target.data(), space, address);
  return target;
}

[[gnu::always_inline]] inline char* PutField(char* p, std::string_view f) {
  *p++ = ' ';
  if (f.empty()) {
    *p++ = '-';
    return p;
  }
  CopyShort(p, f.data(), f.size());
  return p + f.size();
}

[[gnu::always_inline]] inline char* PutFields(char* p, std::string_view op, std::string_view target, std::string_view width,
                std::string_view value) {
  p = PutField(p, op);
  p = PutField(p, target);
  p = PutField(p, width);
  p = PutField(p, value);
  *p++ = '\n';
  return p;
}

}  // namespace

inline char* FileTrace::PutTime(char* p, Nanos time) {
  constexpr Nanos E6 = 1'000'000;
  if (time < E6) return p + DecimalTo(p, time).size();
  // The digits above the last six (whole milliseconds) change seldom from one
  // line to the next: worked out again only when they do.
  Nanos low = time - high_start_;  // wraps round to a large number when time lies before
  if (low >= E6) {
    SetHigh(time / E6);
    low = time - high_start_;
  }
  // Every line has room for 20 digits and the fields after them (at least
  // " - - - -\n"), so a fixed size may be copied beyond the digits.
  std::memcpy(p, high_digits_, sizeof high_digits_);
  p += high_length_;
  PutSixPlusOne(p, static_cast<std::uint32_t>(low));
  return p + 6;
}

void FileTrace::SetHigh(Nanos high) {
  high_ = high;
  high_start_ = high * 1'000'000;
  high_length_ = DecimalTo(high_digits_, high).size();
}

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
  char* p = PutTime(start, time);
  p = PutFields(p, op, target, width, value);
  used_ += static_cast<std::size_t>(p - start);
}

[[gnu::noinline]] void TraceSink::Access(Nanos time, std::string_view op, std::string_view space,
                                         std::uint32_t address, unsigned width, std::uint32_t value) {
  char h[16];
  Line(time, op, AccessTarget(space, address), AccessWidthName(width), HexOfWidthTo(h, value, width));
}

void FileTrace::Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address,
                       unsigned width, std::uint32_t value) {
  constexpr std::size_t ShortName = 16;
  if (op.empty() || op.size() > ShortName || space.size() > ShortName) [[unlikely]] {
    TraceSink::Access(time, op, space, address, width, value);  // "-" for an empty op; long names
    return;
  }
  // Time, op, space, ":0x" and eight digits, width, value (at most ten) and the blanks.
  char* const start = Room(20 + 2 * ShortName + 27);
  char* p = PutTime(start, time);
  *p++ = ' ';
  CopyShort(p, op.data(), op.size());
  p += op.size();
  *p++ = ' ';
  p = PutAccessTarget(p, space, address);
  *p++ = ' ';
  *p++ = AccessWidthName(width)[0];
  *p++ = ' ';
  if (width == 1 && value <= 0xFFu) {  // most accesses: a byte
    p[0] = '0';
    p[1] = 'x';
    std::memcpy(p + 2, &HexPairs[2 * value], 2);
    p += 4;
  } else {
    p += HexOfWidthTo(p, value, width).size();
  }
  *p++ = '\n';
  used_ += static_cast<std::size_t>(p - start);
}

namespace {
constexpr std::size_t ShortFields = 32;
}  // namespace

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
  Nanos last = 0;
  constexpr Nanos E6 = 1'000'000;
  if (rest <= ShortFields && first >= E6 && step < E6 && !__builtin_mul_overflow(count - 1, step, &last) &&
      !__builtin_add_overflow(first, last, &last)) {
    // A time line's short fields copied whole in a fixed size, and the times
    // counted on from the first without dividing again (what PutTime writes).
    std::memset(fields + rest, 0, ShortFields - rest);
    char* const buffer = buffer_.get();
    std::size_t used = used_;
    Nanos high = first / E6;
    auto low = static_cast<std::uint32_t>(first - high * E6);
    if (high != high_) SetHigh(high);
    std::size_t high_length = high_length_;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (used + 20 + ShortFields > capacity_) {
        used_ = used;
        Flush();
        used = 0;
      }
      char* p = buffer + used;
      std::memcpy(p, high_digits_, sizeof high_digits_);
      p += high_length;
      PutSixPlusOne(p, low);
      p += 6;
      std::memcpy(p, fields, ShortFields);
      used = static_cast<std::size_t>(p + rest - buffer);
      low += static_cast<std::uint32_t>(step);
      if (low >= E6) {
        low -= static_cast<std::uint32_t>(E6);
        SetHigh(++high);
        high_length = high_length_;
      }
    }
    used_ = used;
    return;
  }
  if (rest <= ShortFields) {
    // Short fields copied whole in a fixed size, which needs no call.
    std::memset(fields + rest, 0, ShortFields - rest);
    for (std::uint64_t i = 0; i < count; ++i) {
      char* const start = Room(20 + ShortFields);
      char* p = PutTime(start, first + i * step);
      std::memcpy(p, fields, ShortFields);
      used_ += static_cast<std::size_t>(p + rest - start);
    }
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    char* const start = Room(20 + rest);
    char* p = PutTime(start, first + i * step);
    std::memcpy(p, fields, rest);
    used_ += static_cast<std::size_t>(p + rest - start);
  }
}

void FileTrace::Flush() {
  if (used_ != 0) std::fwrite(buffer_.get(), 1, used_, file_);
  used_ = 0;
}

void FileTrace::Persist() {
  Flush();
  std::fflush(file_);
}

void StringTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                       std::string_view value) {
  char digits[24];
  AppendLine(text_, DecimalTo(digits, time), op, target, width, value);
}

// ---------------------------------------------------------------- FoldingTrace
bool FoldingTrace::Same(std::string_view op, std::string_view target, std::string_view width,
                        std::string_view value) const {
  if (count_ == 0) return false;
  if (held_access_) {
    char h[16];
    return value == HexOfWidthTo(h, access_value_, access_width_) && target == AccessTarget(space_, address_) &&
           op == op_ &&
           width == AccessWidthName(access_width_);
  }
  // The value and the target differ most often: compared first.
  return value == value_ && target == target_ && op == op_ && width == width_;
}

void FoldingTrace::Hold(Nanos time, std::uint64_t count, std::string_view op, std::string_view target,
                        std::string_view width, std::string_view value) {
  count_ = count;
  last_ = time;
  held_access_ = false;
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

void FoldingTrace::Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address,
                          unsigned width, std::uint32_t value) {
  if (count_ != 0) {
    bool same = false;
    if (held_access_) {
      same = address == address_ && value == access_value_ && width == access_width_ && space == space_ && op == op_;
    } else {
      char h[16];
      same = Same(op, AccessTarget(space, address), AccessWidthName(width), HexOfWidthTo(h, value, width));
    }
    if (same) {
      ++count_;
      last_ = time;
      return;
    }
    Flush();
  }
  // An access held last had a poll's op (and its op_ and space_ are kept
  // after it goes out): the next one most often has the same two.
  const bool same_op = held_access_ && op == op_;
  if (!same_op && !IsPollKind(op)) {
    out_.Access(time, op, space, address, width, value);
    return;
  }
  count_ = 1;
  last_ = time;
  held_access_ = true;
  if (!same_op) op_.assign(op);
  if (space != space_) space_.assign(space);
  address_ = address;
  access_width_ = width;
  access_value_ = value;
}

void FoldingTrace::Flush() {
  if (count_ == 0) return;
  if (held_access_) {
    if (count_ == 1) {
      out_.Access(last_, op_, space_, address_, access_width_, access_value_);
    } else {
      char h[16], digits[24];
      std::string value(HexOfWidthTo(h, access_value_, access_width_));
      value += " x";
      value.append(DecimalTo(digits, count_));
      out_.Line(last_, op_, AccessTarget(space_, address_), AccessWidthName(access_width_), value);
    }
    count_ = 0;
    return;
  }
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
  buf[0] = '0';
  buf[1] = 'x';
  // The common cases first: a byte's value as a byte, any value as a dword.
  if (width == 1 && value <= 0xFFu) {
    std::memcpy(buf + 2, &HexPairs[2 * value], 2);
    return {buf, 4};
  }
  if (width >= 4) {
    for (unsigned i = 0; i < 4; ++i) std::memcpy(buf + 8 - 2 * i, &HexPairs[2 * ((value >> (8 * i)) & 0xFFu)], 2);
    return {buf, 10};
  }
  // "%0*X": at least the width's digits, more when the value needs them.
  return {buf, static_cast<std::size_t>(PutHex(buf + 2, value, width == 0 ? 1 : width * 2) - buf)};
}

std::string_view HexTo(char* buf, std::uint32_t value) { return HexOfWidthTo(buf, value, 0); }

std::string_view AccessTargetTo(char* buf, std::string_view space, std::uint32_t address) {
  return {buf, static_cast<std::size_t>(PutAccessTarget(buf, space, address) - buf)};
}

[[gnu::flatten]] std::string_view DecimalTo(char* buf, std::uint64_t value) {
  return {buf, static_cast<std::size_t>(std::to_chars(buf, buf + 20, value).ptr - buf)};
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
