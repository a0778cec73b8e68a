/*
 * Formats numbers and byte strings as hexadecimal text.
 */
#include "common/text.h"

#include <cstdio>

namespace bbflash::common {

std::string HexNumber(std::uint64_t value, int digits) {
  char text[24];
  // HexNumber(255, 4) gives "0x00FF"; with digits 0, a zero value still shows as "0x0".
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  // {0x0A, 0xFF} gives "0aff"; an empty span gives an empty string.
  for (const std::uint8_t b : bytes) {
    hex += Digits[b >> 4];
    hex += Digits[b & 0xF];
  }
  return hex;
}

}  // namespace bbflash::common
