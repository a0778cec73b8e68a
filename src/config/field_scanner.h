#pragma once
// Conversion of the fields of one argument text, with the rules of formatted
// input: white space before a field is skipped; a hexadecimal field takes an
// optional sign and an optional 0x/0X prefix; a decimal field an optional sign;
// a word is a run of non-blank characters. A failed conversion leaves the
// position where it was. Numbers keep the low 32 bits of their value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bbflash::config {

inline constexpr std::size_t MaxColumnChars = 127;  // text column buffer

using ColumnText = std::array<char, MaxColumnChars + 1>;  // NUL-terminated

class FieldScanner {
 public:
  explicit FieldScanner(std::string_view text) : text_(text) {}

  [[nodiscard]] bool Hex(std::uint32_t& value);
  [[nodiscard]] bool Dec(std::int32_t& value);
  // Keeps the first MaxColumnChars characters of the word; the rest of the
  // word is consumed.
  [[nodiscard]] bool Word(ColumnText& word);

 private:
  void SkipBlanks();
  [[nodiscard]] bool Number(unsigned base, std::uint32_t& value);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace bbflash::config
