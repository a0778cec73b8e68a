#include "flash/parallel/parallel_write.h"

namespace bbflash::flash {

std::uint32_t CountMatchingBytes(hw::Window a, const std::uint8_t* b, std::uint32_t n) {
  std::uint32_t i = 0;
  while (i < n && a.Read8(i) == b[i]) ++i;
  return i;
}

std::uint32_t CountMatchingBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  std::uint32_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool WindowShows(hw::Window a, const std::uint8_t* b, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (a.Read8(i) != b[i]) return false;
  }
  return true;
}

}  // namespace bbflash::flash
