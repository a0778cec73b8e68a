// Byte-mode write: chip erase confirmed by the part ID, then the bytes past the
// write size that the erase took (the kept range) are programmed back first,
// then every image byte that differs is programmed and polled.

#include <algorithm>
#include <cstdint>

#include "config/lookups.h"
#include "flash/parallel/bus_cycle.h"
#include "flash/parallel/byte_program.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "record/open_close.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t EraseSettleMs = 500;
constexpr std::uint32_t EraseTimeoutMs = 10000;
constexpr std::uint32_t ErasePollMs = 50;
// Attempts per byte when putting back bytes the updater does not own.
constexpr int KeptByteAttempts = 3;

bool ProgramKeptByte(const RomAccess& rom, hw::Window crom, std::uint32_t i, std::uint8_t v) {
  for (int a = 0; a < KeptByteAttempts; ++a) {
    if (ProgramByte(rom, crom, i, v)) return true;
  }
  return false;
}

std::uint32_t CountDiffering(hw::Window crom, std::uint32_t from, const std::uint8_t* want,
                             std::uint32_t n) {
  return hw::CountDifferingBytes(crom, from, n, want);
}

constexpr std::uint32_t ProgressStep = 1024;  // bytes between progress reports

}  // namespace

ByteWriteOutcome EraseAndProgram(const RomAccess& rom, hw::Window crom, const std::uint8_t* image,
                                 std::uint32_t size_w, std::uint16_t part_id, bool keep_going) {
  ByteWriteOutcome out;
  // The chip erase wipes the whole part. What the window shows of it beyond
  // the write size (an HDCP area, the upper 64 KB of a 128 KB part) is read
  // first. A part larger than the window has bytes the window never shows;
  // those cannot be kept.
  const std::uint32_t shown = std::min(config::RomPartSize(rom.cfg, part_id), hw::WindowSize);
  const std::uint32_t keep_len = shown > size_w ? shown - size_w : 0;
  std::unique_ptr<std::uint8_t[]> kept;
  if (keep_len != 0) {
    kept = rom.heap.Obtain<std::uint8_t>(keep_len);
    if (!kept) {  // nothing touched
      out.result = WriteResult::Make(WriteResult::EraseTimeout, 0);
      return out;
    }
    crom.ReadBytes(size_w, keep_len, kept.get());
  }

  // The kept range outlives the run in a recovery record until it is back.
  const bool recorded = keep_len != 0;
  if (recorded) {
    std::vector<RecoveryRange> at_risk(1);
    at_risk[0].offset = size_w;
    at_risk[0].bytes.assign(kept.get(), kept.get() + keep_len);
    if (!recovery::OpenRecovery(rom.recovery, crom, RecoveryStep::ByteModeErase, std::move(at_risk), {{0, size_w}})) {
      out.result = WriteResult::Make(WriteResult::EraseTimeout, 0);  // nothing touched
      return out;
    }
  }

  // A restore (keep_going) is no part of the update's progress.
  if (!keep_going) rom.Progress(ProgressPhase::Erase, 0, size_w);
  WriteChipErase(rom, crom);
  rom.hw.WaitMs(EraseSettleMs);
  const std::uint32_t t0 = rom.hw.ClockMs();
  for (;;) {
    const std::uint32_t now = rom.hw.ClockMs();
    if (ReadPartId(rom, crom) == part_id) break;
    if (now - t0 > EraseTimeoutMs) {
      // The part does not answer: nothing can be programmed back, and what
      // the window shows of it is not to be trusted. Unless the kept range
      // reads as before, all of it counts as lost.
      if (keep_len != 0 && CountDiffering(crom, size_w, kept.get(), keep_len) != 0) out.kept_lost = keep_len;
      if (recorded) recovery::CloseRecovery(rom.recovery, out.kept_lost == 0);
      out.result = WriteResult::Make(WriteResult::EraseTimeout, 0);
      return out;
    }
    rom.hw.WaitMs(ErasePollMs);
  }

  // The kept range first, right after the erase: a failed image byte below
  // must not leave it erased. Every byte gets its own attempts; the erase
  // left the 0xFF ones, and the range is checked whole at the end.
  for (std::uint32_t k = 0; k < keep_len; ++k) (void)ProgramKeptByte(rom, crom, size_w + k, kept[k]);
  if (keep_len != 0) out.kept_lost = CountDiffering(crom, size_w, kept.get(), keep_len);
  if (recorded) recovery::CloseRecovery(rom.recovery, out.kept_lost == 0);

  std::uint32_t first_bad = size_w;
  for (std::uint32_t i = 0; i < size_w; ++i) {
    if (!keep_going && i % ProgressStep == 0) rom.Progress(ProgressPhase::Write, i, size_w);
    const bool ok = keep_going ? ProgramKeptByte(rom, crom, i, image[i]) : ProgramByte(rom, crom, i, image[i]);
    if (ok) continue;
    if (!keep_going) {
      out.result = WriteResult::Make(WriteResult::ByteTimeout, i);
      return out;
    }
    if (first_bad == size_w) first_bad = i;
    ++out.image_lost;
  }
  out.result = first_bad == size_w ? WriteResult::Make(WriteResult::Ok, size_w)
                                   : WriteResult::Make(WriteResult::ByteTimeout, first_bad);
  return out;
}

WriteResult WriteByteRom(const RomAccess& rom, hw::Window crom, const std::uint8_t* image,
                         std::uint32_t size_w, std::uint16_t part_id, std::uint32_t* kept_lost) {
  const ByteWriteOutcome out = EraseAndProgram(rom, crom, image, size_w, part_id, false);
  if (kept_lost != nullptr) *kept_lost = out.kept_lost;
  return out.result;
}

}  // namespace bbflash::flash
