/*
 * Compares a ROM window or buffer against expected bytes, either giving the length of the matching
 * stretch or checking one span of the window.
 */
#include "flash/parallel/parallel_write.h"

namespace bbflash::flash {

std::uint32_t CountMatchingBytes(hw::Window a, const std::uint8_t* b, std::uint32_t n) {
  return a.MatchBytes(0, n, b);
}

std::uint32_t CountMatchingBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  std::uint32_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool WindowShows(hw::Window a, const std::uint8_t* b, std::uint32_t from, std::uint32_t to) {
  // An empty or reversed range counts as shown.
  return from >= to || a.MatchBytes(from, to - from, b + from) == to - from;
}

}  // namespace bbflash::flash
