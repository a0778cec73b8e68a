#pragma once
// The programs' small text helpers: numbers and bytes in hexadecimal, as
// messages, documents and file names show them. (Prefixes and suffixes:
// std::string's starts_with and ends_with.)

#include <cstdint>
#include <span>
#include <string>

namespace bbflash::common {

// "0x" and the value in upper-case hexadecimal digits, at least `digits` of
// them ("0x%0*X").
[[nodiscard]] std::string HexNumber(std::uint64_t value, int digits = 0);
// Two lower-case hexadecimal digits per byte, in order ("%02x" each).
[[nodiscard]] std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace bbflash::common
