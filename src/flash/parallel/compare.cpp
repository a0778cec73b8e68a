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

}  // namespace bbflash::flash
