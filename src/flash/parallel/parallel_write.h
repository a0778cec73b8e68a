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
WriteResult WriteRomImage(RunState& rs, hw::Window crom, const std::uint8_t* image,
                          std::uint32_t size_w, std::uint16_t part_id);
WriteResult WritePagedRom(RunState& rs, hw::Window crom, const std::uint8_t* image,
                          std::uint32_t size_w, std::uint32_t part_size, std::uint32_t page);
WriteResult WriteByteRom(RunState& rs, hw::Window crom, const std::uint8_t* image,
                         std::uint32_t size_w, std::uint16_t part_id);

// Leading equal bytes of the window (from offset 0) and b, at most n.
[[nodiscard]] std::uint32_t CountMatchingBytes(hw::Window a, const std::uint8_t* b, std::uint32_t n);
[[nodiscard]] std::uint32_t CountMatchingBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n);

// 1 when the part ignored plain byte writes (locked), 0 when it took them.
// The ROM holds what it held before the probe when it returns.
[[nodiscard]] int TestRomLocked(RunState& rs, hw::Window crom, std::uint32_t n);

}  // namespace bbflash::flash
