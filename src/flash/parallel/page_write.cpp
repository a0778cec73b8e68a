// Page-mode write: every page is loaded after the program prefix and polled
// until the part shows it; there is no separate erase.

#include <algorithm>
#include <cstdint>

#include "flash/parallel/page_load.h"
#include "flash/parallel/parallel_write.h"
#include "record/open_close.h"

namespace bbflash::flash {
namespace {

// True when some page that will be written has bytes at window offsets at or
// above size_w (possible only when the bus scatters a page).
bool PagesReachPastWriteSize(const RomAccess& rom, std::uint32_t size_w, std::uint32_t part_size,
                             std::uint32_t page) {
  for (std::uint64_t e = 0; e < part_size; e += page) {
    const auto e32 = static_cast<std::uint32_t>(e);
    if (PhysAddr(rom.bus, e32) >= size_w) continue;
    for (std::uint32_t b = e32; b < e32 + page; ++b) {
      if (PhysAddr(rom.bus, b) >= size_w) return true;
    }
  }
  return false;
}

}  // namespace

WriteResult WritePagedRom(const RomAccess& rom, hw::Window crom, const std::uint8_t* image,
                          std::uint32_t size_w, std::uint32_t part_size, std::uint32_t page) {
  if (page == 0) return WriteResult::Make(WriteResult::Ok, 0);

  // A page is programmed whole. Its bytes at or above the write size are not
  // ours to change: they are loaded with what the ROM holds there now.
  std::unique_ptr<std::uint8_t[]> kept;
  if (PagesReachPastWriteSize(rom, size_w, part_size, page)) {
    kept = rom.heap.Obtain<std::uint8_t>(page);
    if (!kept) return WriteResult::Make(WriteResult::PageTimeout, 0);  // nothing touched
  }

  // A page cut short in its write cycle is undefined whole: the bytes of such
  // pages past the write size outlive the run in a recovery record.
  std::vector<RecoveryRange> at_risk;
  if (kept) {
    const std::uint32_t end = std::min<std::uint32_t>(part_size, (size_w + 0xFFFF) & ~0xFFFFu);
    if (end > size_w) at_risk.push_back(recovery::ReadRange(crom, size_w, end - size_w));
    if (!recovery::OpenRecovery(rom.recovery, crom, RecoveryStep::PageWrite, at_risk, {{0, std::min(size_w, hw::WindowSize)}})) {
      return WriteResult::Make(WriteResult::PageTimeout, 0);  // nothing touched
    }
  }
  const auto close = [&] {
    if (kept) recovery::CloseRecovery(rom.recovery, recovery::RangesHold(crom, at_risk));
  };

  int attempts = rom.cfg.repeat;  // shared by all pages of this call
  std::uint32_t written = 0;
  rom.Progress(ProgressPhase::Write, 0, part_size);
  for (std::uint64_t e64 = 0; e64 < part_size; e64 += page) {
    const auto e = static_cast<std::uint32_t>(e64);
    if (PhysAddr(rom.bus, e) >= size_w) continue;  // skipped, not counted

    if (kept) {
      for (std::uint32_t b = e; b < e + page; ++b) {
        const std::uint32_t w = PhysAddr(rom.bus, b);
        if (w >= size_w) kept[b - e] = crom.Read8(w);
      }
    }
    const auto byte_at = [&](std::uint32_t b, std::uint32_t w) {
      return w < size_w ? image[w] : kept[b - e];
    };

    for (;;) {
      LoadPage(rom, crom, e, page, true, byte_at);
      if (PollPage(rom, crom, e, page, byte_at)) break;
      if (--attempts > 0) continue;
      close();
      return WriteResult::Make(WriteResult::PageTimeout, written);
    }
    written += page;
    rom.Progress(ProgressPhase::Write, e + page, part_size);
  }
  close();
  return WriteResult::Make(WriteResult::Ok, written);
}

}  // namespace bbflash::flash
