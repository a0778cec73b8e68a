#pragma once
// One page of a page-write part: loading its bytes back to back and polling
// until the part shows them. A page is the part's logical addresses
// e .. e + page - 1; each byte sits at window offset PhysAddr(b), which scatters
// the page through its 64 KB block when the bus is permuted.
//
// byte_at(b, w) gives the byte for logical address b at window offset w; it is
// stored unchanged (the image is already in window order).

#include <cstdint>

#include "flash/parallel/bus_cycle.h"

namespace bbflash::flash {

inline constexpr std::uint32_t PageTimeoutMs = 1000;

// with_prefix: the program prefix first (protection on); without it, plain
// writes, which a part with protection off takes as a page load.
template <class ByteAt>
void LoadPage(const RomAccess& rom, hw::Window crom, std::uint32_t e, std::uint32_t page, bool with_prefix,
              ByteAt byte_at) {
  if (with_prefix) {
    WriteProgramPrefix(rom, crom);
    PauseByClock(rom);
  }
  for (std::uint32_t b = e; b < e + page; ++b) {
    const std::uint32_t w = PhysAddr(rom.bus, b);
    crom.Write8(w, byte_at(b, w));
    PauseByClock(rom);
  }
}

// Number of bytes of the page that the window does not show yet.
template <class ByteAt>
[[nodiscard]] std::uint32_t CountPageMismatches(const RomAccess& rom, hw::Window crom, std::uint32_t e,
                                                std::uint32_t page, ByteAt byte_at) {
  std::uint32_t bad = 0;
  for (std::uint32_t b = e; b < e + page; ++b) {
    const std::uint32_t w = PhysAddr(rom.bus, b);
    if (crom.Read8(w) != byte_at(b, w)) ++bad;
  }
  return bad;
}

// Polls the page until every byte matches (true) or more than PageTimeoutMs
// have passed before a pass starts (false). Each pass waits 1 ms after counting.
template <class ByteAt>
[[nodiscard]] bool PollPage(const RomAccess& rom, hw::Window crom, std::uint32_t e, std::uint32_t page,
                            ByteAt byte_at) {
  const std::uint32_t t0 = rom.hw.ClockMs();
  for (;;) {
    if (rom.hw.ClockMs() - t0 > PageTimeoutMs) return false;
    const std::uint32_t bad = CountPageMismatches(rom, crom, e, page, byte_at);
    rom.hw.WaitMs(1);
    if (bad == 0) return true;
  }
}

}  // namespace bbflash::flash
