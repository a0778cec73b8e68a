/*
 * Converts the fields of one argument text in order, from a single cursor. Number does the work
 * for Hex and Dec, and Word takes a run of non-blank characters. Each conversion first skips white
 * space and moves pos_ past it even if the field then fails. Number works on a local index and
 * moves pos_ only on success.
 */
#include "config/field_scanner.h"

namespace bbflash::config {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of c as a digit in base, or -1.
int DigitValue(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  // The base check rejects digits too large for the base: 'a' gives -1 in base 10.
  return (v >= 0 && static_cast<unsigned>(v) < base) ? v : -1;
}

}  // namespace

void FieldScanner::SkipBlanks() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) {
    ++pos_;
  }
}

bool FieldScanner::Number(unsigned base, std::uint32_t& value) {
  SkipBlanks();
  std::size_t p = pos_;
  bool negative = false;
  if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
    negative = text_[p] == '-';
    ++p;
  }
  // The 0x prefix counts only when a hexadecimal digit follows it; otherwise
  // the 0 alone is the number.
  if (base == 16 && p + 2 < text_.size() && text_[p] == '0' &&
      (text_[p + 1] == 'x' || text_[p + 1] == 'X') && DigitValue(text_[p + 2], 16) >= 0) {
    p += 2;
  }
  const std::size_t first_digit = p;
  std::uint32_t v = 0;
  for (int d = 0; p < text_.size() && (d = DigitValue(text_[p], base)) >= 0; ++p) {
    // "1FFFFFFFF" in hexadecimal keeps the low 32 bits, 0xFFFFFFFF.
    v = v * base + static_cast<std::uint32_t>(d);  // wraps: low 32 bits kept
  }
  // A lone sign with no digits fails, and pos_ stays after the skipped blanks.
  if (p == first_digit) {
    return false;
  }
  // Negation is done in unsigned arithmetic: "-1" gives 0xFFFFFFFF.
  value = negative ? 0u - v : v;
  pos_ = p;
  return true;
}

bool FieldScanner::Hex(std::uint32_t& value) { return Number(16, value); }

bool FieldScanner::Dec(std::int32_t& value) {
  std::uint32_t v = 0;
  if (!Number(10, v)) {
    return false;
  }
  // The conversion keeps the low 32 bits as signed, so "4294967295" gives -1.
  value = static_cast<std::int32_t>(v);
  return true;
}

bool FieldScanner::Word(ColumnText& word) {
  SkipBlanks();
  std::size_t n = 0;
  for (; pos_ < text_.size() && !IsBlank(text_[pos_]); ++pos_) {
    if (n < MaxColumnChars) {
      word[n] = text_[pos_];
    }
    ++n;
  }
  if (n == 0) {
    return false;
  }
  // The terminator goes at n, or at the last slot when the word was cut; the buffer holds
  // MaxColumnChars + 1 characters.
  word[n < MaxColumnChars ? n : MaxColumnChars] = '\0';
  return true;
}

}  // namespace bbflash::config
