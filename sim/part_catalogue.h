#pragma once
// Every flash part the simulated PC can fit, one row per part, like a chip
// database.

#include <cstdint>
#include <span>
#include <string_view>

#include "sim/virtual_clock.h"

namespace bbflash::sim {

enum class PartKind {
  ParallelPage,      // JEDEC page-write parts with software data protection (AT29, 29EE, W29EE)
  ParallelByte,      // JEDEC byte-program parts with chip erase (Am29F, SST39, AT49 ...)
  SerialOpcode,      // serial parts with a status register and opcodes (M25P, AT25F)
  SerialController,  // serial parts whose pages replace (AT45DB011, NexFlash)
};

// Every field has a value when a row leaves it out (zero, false, an empty
// name), so that a row names only the figures its part has.
struct PartSpec {
  std::string_view name;         // unique in the catalogue
  PartKind kind = PartKind::ParallelPage;
  std::uint16_t id = 0;          // device code << 8 | maker code; 0 for serial parts
  std::uint32_t size = 0;        // bytes
  std::uint32_t page = 0;        // page size in bytes; 0 for byte-program parts
  Nanos program_time = 0;        // page write cycle, per-byte program, or per-page program
  Nanos program_time_per_byte = 0;  // serial parts programmed per byte (AT25F); 0 otherwise
  Nanos erase_time = 0;          // chip erase
  Nanos byte_load_window = 0;    // page-write parts: the byte-load window; 0 otherwise
  std::uint16_t unlock_mask = 0; // address bits compared in unlock cycles (0x7FFF or 0x7FF)
  bool unloaded_bytes_erased = false;  // page-write parts: bytes not loaded become 0xFF (else garbage)
  std::uint8_t erase_opcode = 0; // serial opcode parts: 0xC7 or 0x62
};

[[nodiscard]] std::span<const PartSpec> Catalogue();
[[nodiscard]] const PartSpec* FindPart(std::string_view name);  // null if unknown

}  // namespace bbflash::sim
