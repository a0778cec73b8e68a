#pragma once
// The character, token and line reader of the configuration language. One
// cursor into the text is shared by ReadChar, ReadKeyword, ReadLine and SkipLine.

#include <array>
#include <cstddef>
#include <string_view>

namespace bbflash::config {

inline constexpr std::size_t MaxTokenChars = 127;  // keyword buffer
inline constexpr std::size_t MaxLineChars = 511;   // argument text of one line

// A token as read. Characters beyond MaxTokenChars are read but not kept;
// `length` counts all of them.
struct Token {
  std::array<char, MaxTokenChars + 1> text{};  // NUL-terminated
  std::size_t length = 0;
  bool ended_line = false;  // the token was ended by the CR of its line
  [[nodiscard]] std::string_view view() const {
    return {text.data(), length < MaxTokenChars ? length : MaxTokenChars};
  }
};

// The argument text of one line. Characters beyond MaxLineChars are consumed
// but not kept.
struct LineText {
  std::array<char, MaxLineChars + 1> text{};  // NUL-terminated
  std::size_t kept = 0;
  [[nodiscard]] std::string_view view() const { return {text.data(), kept}; }
};

class ConfigReader {
 public:
  static constexpr char EndMark = 0;

  explicit ConfigReader(std::string_view text) : text_(text) {}

  // The next character. A line feed is dropped (the character after it is
  // returned instead). At the end of the text, or at a 0 byte, the end mark is
  // returned on this and every later call.
  [[nodiscard]] char ReadChar();

  // The next token; false at the end of the text (a token cut off by the end
  // is dropped). Blank lines and comment lines (';' first) are passed over; a
  // token ends at a space or a CR, which is consumed. Spaces before a token are
  // passed over (an empty token is never returned).
  [[nodiscard]] bool ReadKeyword(Token& token);

  // The characters up to the next CR (consumed) or the end of the text.
  void ReadLine(LineText& line);

  // Reads up to and including the next CR, or to the end of the text.
  void SkipLine();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace bbflash::config
