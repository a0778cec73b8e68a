#pragma once
// Erase, program, compare and lock probe of a parallel flash part seen through
// the ROM window of an open access.

#include <cstdint>

#include "core/run_state.h"
#include "flash/parallel/write_result.h"
#include "hw/window.h"

namespace bbflash::flash {

// Looks the part up and runs the page-mode or the byte-mode algorithm;
// WriteResult(0) when the part is not in the table.
// kept_lost, when given, receives the number of bytes outside [0, size_w) that
// the write changed and could not put back (only a chip erase can).
WriteResult WriteRomImage(RunState& rs, hw::Window crom, const std::uint8_t* image,
                          std::uint32_t size_w, std::uint16_t part_id,
                          std::uint32_t* kept_lost = nullptr);
WriteResult WritePagedRom(RunState& rs, hw::Window crom, const std::uint8_t* image,
                          std::uint32_t size_w, std::uint32_t part_size, std::uint32_t page);
WriteResult WriteByteRom(RunState& rs, hw::Window crom, const std::uint8_t* image,
                         std::uint32_t size_w, std::uint16_t part_id,
                         std::uint32_t* kept_lost = nullptr);

// The byte-mode erase and program. After the erase is confirmed, the bytes the
// window shows past size_w are programmed back first, then the image. With
// keep_going every byte gets a few attempts and a failing byte does not stop
// the rest (a restore); without it the first failing image byte ends the write.
struct ByteWriteOutcome {
  WriteResult result;            // code 0x12 names the first image byte that failed
  std::uint32_t kept_lost = 0;   // bytes past size_w not as before
  std::uint32_t image_lost = 0;  // image bytes that failed (keep_going only)
};
[[nodiscard]] ByteWriteOutcome EraseAndProgram(RunState& rs, hw::Window crom, const std::uint8_t* image,
                                               std::uint32_t size_w, std::uint16_t part_id, bool keep_going);

// Puts the copy of window offsets [0, span) back with the algorithm of part_id
// through the bus tables in force (page loads with plain writes for a
// page-write part, so its protection state stays; byte programs, and an erase
// with a full rewrite where bits must be set again, for a byte-mode part;
// nothing for a part the table does not know). Every page or byte
// gets its own attempts and a failure does not stop the rest. Returns the
// number of bytes of [0, span) that still differ. Prints nothing.
[[nodiscard]] std::uint32_t RestoreWindow(RunState& rs, hw::Window crom, const std::uint8_t* copy,
                                          std::uint32_t span, std::uint16_t part_id);

// Leading equal bytes of the window (from offset 0) and b, at most n.
[[nodiscard]] std::uint32_t CountMatchingBytes(hw::Window a, const std::uint8_t* b, std::uint32_t n);
[[nodiscard]] std::uint32_t CountMatchingBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n);
// True when every window byte of [from, to) equals b at the same offset.
[[nodiscard]] bool WindowShows(hw::Window a, const std::uint8_t* b, std::uint32_t from, std::uint32_t to);

// 1 when the part ignored plain byte writes (locked), 0 when it took them.
// A part that took them is restored (RestoreWindow with the part the bus
// tables in force identify); unrestored, when given, receives the number of
// bytes that still differ from before the probe. `was`, when given, is what a
// caller's own record holds for the window: *shows_was receives the number of
// window bytes from offset 0 that the probe has just read back as `was` (the
// whole block span it covers when the part is locked and held every byte,
// else 0), so that the caller need not read them again.
[[nodiscard]] int TestRomLocked(RunState& rs, hw::Window crom, std::uint32_t n,
                                std::uint32_t* unrestored = nullptr, const std::uint8_t* was = nullptr,
                                std::uint32_t* shows_was = nullptr);

}  // namespace bbflash::flash
