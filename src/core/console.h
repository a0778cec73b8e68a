#pragma once
// Where the updater's console output goes: standard output in the app, a
// string in tests. Every text is printed through a printf-style format.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace bbflash {

class Console {
 public:
  virtual ~Console() = default;
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() {}
};

class StringConsole final : public Console {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  [[nodiscard]] const std::string& text() const { return text_; }
  // The text line by line, without the line ends (a last line without one
  // included).
  [[nodiscard]] std::vector<std::string> Lines() const;
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

class FileConsole final : public Console {
 public:
  explicit FileConsole(std::FILE* file) : file_(file) {}
  void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), file_); }
  void Flush() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

}  // namespace bbflash
