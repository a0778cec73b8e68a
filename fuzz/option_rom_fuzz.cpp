// Runs the image check and the part-number search over arbitrary buffers held
// in allocations of exactly the size each function may read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>

#include "image/option_rom.h"

namespace {

void Require(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

void SearchPartNumber(const std::uint8_t* data, std::uint32_t valid) {
  auto img = std::make_unique<std::uint8_t[]>(valid == 0 ? 1 : valid);
  std::memcpy(img.get(), data, valid);
  char out[16];
  std::memset(out, '#', sizeof out);
  const int r = bbflash::image::FindPartNumber(img.get(), valid, out);
  Require(r == 0 || r == 1);
  if (r == 1) {
    for (char c : out) {
      Require(c == '#');
    }
    return;
  }
  Require(out[13] == '\0' && out[14] == '#' && out[15] == '#');
  const std::string_view part(out);
  Require(part.size() >= 4 && part.size() <= 13 && part.substr(0, 4) == "907-");
  Require(std::string_view(reinterpret_cast<const char*>(data), valid).find(part) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x10000) {
    return 0;
  }
  const auto valid = static_cast<std::uint32_t>(size);
  SearchPartNumber(data, valid);
  if (size > 0) {
    SearchPartNumber(data, valid - 1 - data[0] % valid);  // a shorter valid length
  }

  // CheckImage may read the declared length: give it exactly that much (or
  // the input, if longer), zero-filled.
  const std::size_t declared = size >= 3 ? data[2] * 512u : 0;
  const std::size_t room = std::max<std::size_t>({size, declared, 3});
  auto buf = std::make_unique<std::uint8_t[]>(room);
  std::memset(buf.get(), 0, room);
  std::memcpy(buf.get(), data, size);
  const int code = bbflash::image::CheckImage(buf.get());
  Require(code >= 0 && code <= 4);
  Require((code == 0) == (std::string_view(bbflash::image::CheckImageMessage(code)).empty()));
  if (code == 0) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < declared; ++i) {
      sum = static_cast<std::uint8_t>(sum + buf[i]);
    }
    Require(buf[0] == 0x55 && buf[1] == 0xAA && declared > 0 && sum == 0);
  }
  return 0;
}
