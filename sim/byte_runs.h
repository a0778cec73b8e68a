#pragma once
// A run of window byte reads that a part answers from its array, taken in one
// go: the bytes go into the reader's buffer, or are compared with the bytes
// the reader expects, the run stopping after the first that differs (see
// WindowBus::MemReadBytes and MemMatchBytes).

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bbflash::sim {

// p + k, or null for a buffer that was not given.
template <class T>
[[nodiscard]] T* BytesAfter(T* p, std::uint32_t k) {
  return p != nullptr ? p + k : nullptr;
}

// Takes n bytes, the i-th being cell(i): into out[i] when out is given; with
// want, it stops after the first i whose byte differs from want[i]. Returns
// how many were taken; `differed` tells whether the last of them differed.
template <class Cell>
[[nodiscard]] std::uint32_t TakeBytes(std::uint32_t n, Cell cell, std::uint8_t* out, const std::uint8_t* want,
                                      bool& differed) {
  differed = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t v = cell(i);
    if (out != nullptr) out[i] = v;
    if (want != nullptr && v != want[i]) {
      differed = true;
      return i + 1;
    }
  }
  return n;
}

// TakeBytes of cell(i) = cells[(from + i) & mask], for an array of mask + 1
// bytes (a power of two): a stretch of the array at a time, copied and
// compared as blocks.
[[nodiscard]] inline std::uint32_t TakeArrayBytes(const std::uint8_t* cells, std::uint32_t mask, std::uint32_t from,
                                                  std::uint32_t n, std::uint8_t* out, const std::uint8_t* want,
                                                  bool& differed) {
  constexpr std::uint32_t Block = 256;
  differed = false;
  std::uint32_t k = 0;
  while (k < n) {
    const std::uint32_t at = (from + k) & mask;
    const std::uint32_t len = std::min(n - k, mask - at + 1);  // up to the array's end
    const std::uint8_t* src = cells + at;
    for (std::uint32_t j = 0; j < len;) {
      const std::uint32_t b = std::min(len - j, Block);
      if (want != nullptr && std::memcmp(src + j, want + k + j, b) != 0) {
        std::uint32_t same = 0;
        while (src[j + same] == want[k + j + same]) ++same;
        if (out != nullptr) std::memcpy(out + k + j, src + j, same + 1);
        differed = true;
        return k + j + same + 1;
      }
      if (out != nullptr) std::memcpy(out + k + j, src + j, b);
      j += b;
    }
    k += len;
  }
  return k;
}

}  // namespace bbflash::sim
