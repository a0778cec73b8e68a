#pragma once
// Splitting an 8-, 16- or 32-bit access into the pieces of the 32-bit words it
// touches, as a bus with 32-bit registers and byte enables does.

#include <algorithm>
#include <cstdint>

namespace bbflash::sim {

// The bits of a word covered by `count` bytes starting at byte `lane`.
[[nodiscard]] constexpr std::uint32_t LaneMask(unsigned lane, unsigned count) {
  const std::uint32_t bytes = count >= 4 ? 0xFFFFFFFFu : ((1u << (8 * count)) - 1u);
  return bytes << (8 * lane);
}

// Calls fn(word, lane, count, done) for every 32-bit word the access touches:
// word is the word's byte offset, lane the first byte within it, count the
// bytes of this piece and done the bytes of the access before it.
template <class Fn>
void ForEachWord(std::uint32_t off, unsigned width, Fn fn) {
  unsigned done = 0;
  while (done < width) {
    const std::uint32_t at = off + done;
    const unsigned lane = at & 3u;
    const unsigned count = std::min(width - done, 4u - lane);
    fn(at & ~3u, lane, count, done);
    done += count;
  }
}

// The bytes of an access value that belong to one piece, moved to their lanes.
[[nodiscard]] constexpr std::uint32_t PieceOf(std::uint32_t value, unsigned lane, unsigned count,
                                              unsigned done) {
  const std::uint32_t bytes = (value >> (8 * done)) & LaneMask(0, count);
  return bytes << (8 * lane);
}

// The piece of a word that a read returns, moved to its place in the result.
[[nodiscard]] constexpr std::uint32_t ResultOf(std::uint32_t word_value, unsigned lane,
                                               unsigned count, unsigned done) {
  const std::uint32_t bytes = (word_value >> (8 * lane)) & LaneMask(0, count);
  return bytes << (8 * done);
}

}  // namespace bbflash::sim
