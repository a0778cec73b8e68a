// Lock probe: complement every third byte with plain writes (no command
// prefix) and see whether the part took them. A part that took them gets its
// old contents back before the probe returns.

#include <algorithm>
#include <cstdint>

#include "config/lookups.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "record/open_close.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t ProbeSettleMs = 250;
constexpr std::uint32_t ProbeRecheckMs = 100;
constexpr std::uint32_t BlockSize = 0x10000;

}  // namespace

int TestRomLocked(const RomAccess& rom, hw::Window crom, std::uint32_t n, std::uint32_t* unrestored,
                  const std::uint8_t* was, std::uint32_t* shows_was) {
  if (unrestored != nullptr) *unrestored = 0;
  if (shows_was != nullptr) *shows_was = 0;
  // The probe writes below n. A part that takes them may change whole pages,
  // and with the permuted bus a page lies scattered through its 64 KB block, so
  // the copy covers every block the probe reaches.
  const std::uint64_t blocks = (std::uint64_t{n} + BlockSize - 1) / BlockSize * BlockSize;
  const auto span = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, hw::WindowSize));
  n = std::min(n, span);

  // Without a copy nothing could be put back: no probe writes, and the part
  // is not shown to be locked.
  auto copy = rom.heap.Obtain<std::uint8_t>(span);
  if (!copy) return 0;
  crom.ReadBytes(0, span, copy.get());

  // What the probe may change outlives the run in a recovery record.
  RecoveryRange probed;
  probed.bytes.assign(copy.get(), copy.get() + span);
  if (!recovery::OpenRecovery(rom.recovery, crom, RecoveryStep::ParallelProbe, {probed})) return 0;  // no probe writes

  rom.hw.WaitMs(ProbeSettleMs);
  for (std::uint32_t i = 0; i < n; i += 3) {
    crom.Write8(i, static_cast<std::uint8_t>(~copy[i]));
    (void)rom.hw.ClockMs();
  }
  rom.hw.WaitMs(ProbeSettleMs);
  std::uint32_t m = CountMatchingBytes(crom, copy.get(), n);
  if (m >= n) {
    rom.hw.WaitMs(ProbeRecheckMs);
    m = CountMatchingBytes(crom, copy.get(), n);
  }
  if (m >= n) {
    // The bytes below n have just read back as they were: only those past
    // them remain to be confirmed before the record goes.
    const bool held = WindowShows(crom, copy.get(), n, span);
    recovery::CloseRecovery(rom.recovery, held);
    if (held && was != nullptr && shows_was != nullptr && std::equal(copy.get(), copy.get() + span, was)) {
      *shows_was = span;
    }
    return 1;
  }

  // Not locked, whether or not the restore can be confirmed; the part is the
  // one the bus tables in force identify.
  const std::uint32_t left = RestoreWindow(rom, crom, copy.get(), span, ReadPartId(rom, crom));
  if (unrestored != nullptr) *unrestored = left;
  recovery::CloseRecovery(rom.recovery, left == 0);
  return 0;
}

}  // namespace bbflash::flash
