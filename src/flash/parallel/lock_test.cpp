// Lock probe: complement every third byte with plain writes (no command
// prefix) and see whether the part took them. A part that took them gets its
// old contents back before the probe returns.

#include <algorithm>
#include <cstdint>

#include "config/lookups.h"
#include "flash/parallel/byte_program.h"
#include "flash/parallel/page_load.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t ProbeSettleMs = 250;
constexpr std::uint32_t ProbeRecheckMs = 100;
constexpr std::uint32_t BlockSize = 0x10000;

// A page-write part with protection off took the probe as page loads: each
// touched page now holds complemented and unloaded (undefined) bytes. Every
// page that differs from the copy is loaded again whole, with plain writes so
// that the part's protection state stays as it was, and polled.
void RestorePages(RunState& rs, hw::Window crom, const std::uint8_t* copy, std::uint32_t span,
                  std::uint32_t part_size, std::uint32_t page) {
  const auto byte_at = [copy](std::uint32_t, std::uint32_t w) { return copy[w]; };
  const std::uint32_t end = std::min(part_size, span);
  int attempts = rs.cfg.repeat;
  for (std::uint64_t e64 = 0; e64 < end; e64 += page) {
    const auto e = static_cast<std::uint32_t>(e64);
    if (CountPageMismatches(rs, crom, e, page, byte_at) == 0) continue;
    for (;;) {
      LoadPage(rs, crom, e, page, false, byte_at);
      if (PollPage(rs, crom, e, page, byte_at)) break;
      if (--attempts <= 0) return;
    }
  }
}

// A part that took the plain writes byte by byte gets each changed byte back
// the same way.
void RestoreBytes(RunState& rs, hw::Window crom, const std::uint8_t* copy, std::uint32_t span) {
  for (std::uint32_t w = 0; w < span; ++w) {
    const std::uint8_t v = copy[w];
    if (crom.Read8(w) == v) continue;
    crom.Write8(w, v);
    const std::uint32_t t = rs.hw.ClockMs();
    for (;;) {
      const std::uint32_t now = rs.hw.ClockMs();
      if (crom.Read8(w) == v) break;
      if (now - t > ByteTimeoutMs) return;
    }
  }
}

// Puts the copy of window offsets [0, span) back; true when the window shows
// it again. Prints nothing.
bool RestoreAfterProbe(RunState& rs, hw::Window crom, const std::uint8_t* copy, std::uint32_t span) {
  const std::uint16_t id = ReadPartId(rs, crom);
  const config::RomPart* part = config::FindRomPart(rs.cfg, id);
  if (part != nullptr && part->seg_size > 0) {
    RestorePages(rs, crom, copy, span, part->size, static_cast<std::uint32_t>(part->seg_size));
  } else {
    RestoreBytes(rs, crom, copy, span);
    // A byte-program part can only clear bits: bytes it cannot get back by
    // programming come back through an erase and a full rewrite, which keeps
    // the rest of what the window shows.
    if (part != nullptr && CountMatchingBytes(crom, copy, span) < span) {
      (void)WriteByteRom(rs, crom, copy, span, id);
    }
  }
  return CountMatchingBytes(crom, copy, span) == span;
}

}  // namespace

int TestRomLocked(RunState& rs, hw::Window crom, std::uint32_t n) {
  // The probe writes below n. A part that takes them may change whole pages,
  // and with the permuted bus a page lies scattered through its 64 KB block, so
  // the copy covers every block the probe reaches.
  const std::uint64_t blocks = (std::uint64_t{n} + BlockSize - 1) / BlockSize * BlockSize;
  const auto span = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, hw::WindowSize));
  n = std::min(n, span);

  // Without a copy nothing could be put back: no probe writes, and the part
  // is not shown to be locked.
  auto copy = rs.heap.Obtain<std::uint8_t>(span);
  if (!copy) return 0;
  for (std::uint32_t i = 0; i < span; ++i) copy[i] = crom.Read8(i);

  rs.hw.WaitMs(ProbeSettleMs);
  for (std::uint32_t i = 0; i < n; i += 3) {
    crom.Write8(i, static_cast<std::uint8_t>(~copy[i]));
    (void)rs.hw.ClockMs();
  }
  rs.hw.WaitMs(ProbeSettleMs);
  std::uint32_t m = CountMatchingBytes(crom, copy.get(), n);
  if (m >= n) {
    rs.hw.WaitMs(ProbeRecheckMs);
    m = CountMatchingBytes(crom, copy.get(), n);
  }
  if (m >= n) return 1;

  // Not locked, whether or not the restore can be confirmed.
  (void)RestoreAfterProbe(rs, crom, copy.get(), span);
  return 0;
}

}  // namespace bbflash::flash
