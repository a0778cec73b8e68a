// Byte-mode write: chip erase confirmed by the part ID, then every byte that
// differs is programmed and polled.

#include <algorithm>
#include <cstdint>

#include "config/lookups.h"
#include "flash/parallel/bus_cycle.h"
#include "flash/parallel/byte_program.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t EraseSettleMs = 500;
constexpr std::uint32_t EraseTimeoutMs = 10000;
constexpr std::uint32_t ErasePollMs = 50;
constexpr std::uint32_t ProgressStep = 1024;  // bytes between progress reports

}  // namespace

WriteResult WriteByteRom(RunState& rs, hw::Window crom, const std::uint8_t* image,
                         std::uint32_t size_w, std::uint16_t part_id) {
  // The chip erase wipes the whole part. What the window shows of it beyond
  // the write size (an HDCP area, the upper 64 KB of a 128 KB part) is read
  // first and programmed back afterwards. A part larger than the window has
  // bytes the window never shows; those cannot be kept.
  const std::uint32_t shown = std::min(config::RomPartSize(rs.cfg, part_id), hw::WindowSize);
  const std::uint32_t keep_len = shown > size_w ? shown - size_w : 0;
  std::unique_ptr<std::uint8_t[]> kept;
  if (keep_len != 0) {
    kept = rs.heap.Obtain<std::uint8_t>(keep_len);
    if (!kept) return WriteResult::Make(WriteResult::EraseTimeout, 0);  // nothing touched
    for (std::uint32_t k = 0; k < keep_len; ++k) kept[k] = crom.Read8(size_w + k);
  }

  rs.Progress(ProgressPhase::Erase, 0, size_w);
  WriteChipErase(rs, crom);
  rs.hw.WaitMs(EraseSettleMs);
  const std::uint32_t t0 = rs.hw.ClockMs();
  for (;;) {
    const std::uint32_t now = rs.hw.ClockMs();
    if (ReadPartId(rs, crom) == part_id) break;
    if (now - t0 > EraseTimeoutMs) return WriteResult::Make(WriteResult::EraseTimeout, 0);
    rs.hw.WaitMs(ErasePollMs);
  }

  for (std::uint32_t i = 0; i < size_w; ++i) {
    if (i % ProgressStep == 0) rs.Progress(ProgressPhase::Write, i, size_w);
    if (!ProgramByte(rs, crom, i, image[i])) return WriteResult::Make(WriteResult::ByteTimeout, i);
  }
  for (std::uint32_t k = 0; k < keep_len; ++k) {
    if (!ProgramByte(rs, crom, size_w + k, kept[k])) {
      return WriteResult::Make(WriteResult::ByteTimeout, size_w + k);
    }
  }
  // The kept bytes that were 0xFF rely on the erase: confirm the whole range.
  for (std::uint32_t k = 0; k < keep_len; ++k) {
    if (crom.Read8(size_w + k) != kept[k]) return WriteResult::Make(WriteResult::ByteTimeout, size_w + k);
  }
  return WriteResult::Make(WriteResult::Ok, size_w);
}

}  // namespace bbflash::flash
