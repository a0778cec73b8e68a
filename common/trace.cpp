#include "common/trace.h"

#include <cinttypes>

namespace bbflash::common {
namespace {

std::string Format(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                   std::string_view value) {
  std::string line = std::to_string(time);
  for (std::string_view f : {op, target, width, value}) {
    line += ' ';
    line.append(f.empty() ? std::string_view("-") : f);
  }
  line += '\n';
  return line;
}

}  // namespace

void FileTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                     std::string_view value) {
  const std::string line = Format(time, op, target, width, value);
  std::fwrite(line.data(), 1, line.size(), file_);
}

void StringTrace::Line(Nanos time, std::string_view op, std::string_view target, std::string_view width,
                       std::string_view value) {
  text_ += Format(time, op, target, width, value);
}

std::string HexOfWidth(std::uint32_t value, unsigned width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIX32, static_cast<int>(width * 2), value);
  return buf;
}

std::string Hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%" PRIX32, value);
  return buf;
}

}  // namespace bbflash::common
