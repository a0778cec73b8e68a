// Putting back what a probe or a command cycle changed in a parallel part, with
// the part's own write algorithm, page by page or byte by byte; a page or byte
// that fails does not stop the others.

#include <algorithm>
#include <cstdint>

#include "config/lookups.h"
#include "flash/parallel/byte_program.h"
#include "flash/parallel/page_load.h"
#include "flash/parallel/parallel_write.h"

namespace bbflash::flash {
namespace {

// Attempts per page or byte: a small fixed number, not the write's budget.
constexpr int RestoreAttempts = 3;

// A page-write part with protection off took plain writes as page loads: each
// touched page holds what was loaded and undefined bytes. Every page that
// differs from the copy is loaded again whole, with plain writes so that the
// part's protection state stays as it was, and polled. A page that plain
// writes do not bring back (the part's protection is on: a page a power cut
// left undefined) is loaded after the program prefix.
void RestorePages(const RomAccess& rom, hw::Window crom, const std::uint8_t* copy, std::uint32_t span,
                  std::uint32_t part_size, std::uint32_t page) {
  const auto byte_at = [copy](std::uint32_t, std::uint32_t w) { return copy[w]; };
  const std::uint32_t end = std::min(part_size, span);
  for (std::uint64_t e64 = 0; e64 < end; e64 += page) {
    const auto e = static_cast<std::uint32_t>(e64);
    for (int a = 0; a < RestoreAttempts; ++a) {
      if (CountPageMismatches(rom, crom, e, page, byte_at) == 0) break;
      LoadPage(rom, crom, e, page, a > 0, byte_at);
      if (PollPage(rom, crom, e, page, byte_at)) break;
    }
  }
}

// A byte-mode part: bytes whose lost bits can be cleared again are programmed;
// when some byte needs a bit set, only an erase brings it back, and the whole
// window is rewritten from the copy (what lies past span is kept first).
void RestoreProgrammedBytes(const RomAccess& rom, hw::Window crom, const std::uint8_t* copy, std::uint32_t span,
                            std::uint16_t part_id) {
  bool needs_erase = false;
  for (std::uint32_t w = 0; w < span && !needs_erase; ++w) {
    const std::uint8_t now = crom.Read8(w);
    if ((now & copy[w]) != copy[w]) needs_erase = true;
  }
  if (needs_erase) {
    (void)EraseAndProgram(rom, crom, copy, span, part_id, true);
    return;
  }
  for (std::uint32_t w = 0; w < span; ++w) {
    for (int a = 0; a < RestoreAttempts; ++a) {
      if (ProgramByte(rom, crom, w, copy[w])) break;
    }
  }
}

std::uint32_t CountDiffering(hw::Window crom, const std::uint8_t* copy, std::uint32_t span) {
  return hw::CountDifferingBytes(crom, 0, span, copy);
}

}  // namespace

std::uint32_t RestoreWindow(const RomAccess& rom, hw::Window crom, const std::uint8_t* copy, std::uint32_t span,
                            std::uint16_t part_id) {
  if (CountDiffering(crom, copy, span) == 0) return 0;
  const config::RomPart* part = config::FindRomPart(rom.cfg, part_id);
  if (part != nullptr && part->seg_size > 0) {
    RestorePages(rom, crom, copy, span, part->size, static_cast<std::uint32_t>(part->seg_size));
  } else if (part != nullptr && part->size != 0) {
    RestoreProgrammedBytes(rom, crom, copy, span, part_id);
  }
  // A part the table does not know has no algorithm to write it with: it is
  // left as it is, and the count says what differs.
  return CountDiffering(crom, copy, span);
}

}  // namespace bbflash::flash
