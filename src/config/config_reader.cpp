#include "config/config_reader.h"

namespace bbflash::config {

namespace {
constexpr char Cr = '\r';
constexpr char Lf = '\n';
}  // namespace

char ConfigReader::ReadChar() {
  if (pos_ >= text_.size() || text_[pos_] == EndMark) {
    return EndMark;  // the cursor stays: the end mark repeats
  }
  char c = text_[pos_++];
  if (c == Lf) {
    if (pos_ >= text_.size() || text_[pos_] == EndMark) {
      return EndMark;
    }
    c = text_[pos_++];  // whatever follows the line feed, even another one
  }
  return c;
}

bool ConfigReader::ReadKeyword(Token& token) {
  token.length = 0;
  token.ended_line = false;
  token.text[0] = '\0';
  char c = ReadChar();
  for (;;) {
    if (c == EndMark) {
      return false;
    }
    if (c == Cr || c == ' ') {  // blank line, or an empty token: pass over
      c = ReadChar();
      continue;
    }
    if (c == ';') {  // comment up to the end of its line
      do {
        c = ReadChar();
      } while (c != Cr && c != EndMark);
      if (c == EndMark) {
        return false;
      }
      c = ReadChar();
      continue;
    }
    break;
  }
  while (c != ' ' && c != Cr) {
    if (c == EndMark) {
      token.length = 0;
      token.text[0] = '\0';
      return false;
    }
    if (token.length < MaxTokenChars) {
      token.text[token.length] = c;
    }
    ++token.length;
    c = ReadChar();
  }
  token.text[token.length < MaxTokenChars ? token.length : MaxTokenChars] = '\0';
  token.ended_line = (c == Cr);
  return true;
}

void ConfigReader::ReadLine(LineText& line) {
  line.kept = 0;
  for (char c = ReadChar(); c != Cr && c != EndMark; c = ReadChar()) {
    if (line.kept < MaxLineChars) {
      line.text[line.kept++] = c;
    }
  }
  line.text[line.kept] = '\0';
}

void ConfigReader::SkipLine() {
  for (char c = ReadChar(); c != Cr && c != EndMark; c = ReadChar()) {
  }
}

}  // namespace bbflash::config
