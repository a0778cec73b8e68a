#include "sim/part_catalogue.h"

#include <array>

namespace bbflash::sim {
namespace {

constexpr std::uint32_t KiB = 1024;

// Address bits a part compares in its unlock cycles. Parts that decode 0x5555
// and 0x2AAA compare A0-A14; the AMD-style byte parts (Am29F002, AMIC A29001)
// decode only A0-A10 (0x555 / 0x2AA). A write to 0x5555 / 0x2AAA satisfies
// both. Where the datasheet figure was not at hand the wider mask is kept.
constexpr std::uint16_t Unlock15 = 0x7FFF;
constexpr std::uint16_t Unlock11 = 0x07FF;

// ---- page-write parts ------------------------------------------------------
constexpr Nanos At29WriteCycle = 10 * Ms;       // 5 V AT29C
constexpr Nanos At29LvWriteCycle = 20 * Ms;     // AT29LV / BV
constexpr Nanos At29ByteLoadWindow = 150 * Us;
constexpr Nanos SstPageWriteCycle = 5 * Ms;     // SST 29EE and 29LE
// No figure at hand for the SST 29EE/29LE byte-load window: the AT29 one.
constexpr Nanos AssumedSstByteLoadWindow = 150 * Us;
constexpr Nanos W29eeWriteCycle = 10 * Ms;
constexpr Nanos W29eeByteLoadWindow = 300 * Us;

// ---- byte-program parts ----------------------------------------------------
constexpr Nanos Sst39Program = 14 * Us;
constexpr Nanos Sst39ChipErase = 70 * Ms;
constexpr Nanos Mx29fAm29fProgram = 7 * Us;
constexpr Nanos AssumedMx29fAm29fChipErase = 1 * Sec;
constexpr Nanos At49fProgram = 10 * Us;
constexpr Nanos At49lvProgram = 30 * Us;
constexpr Nanos AssumedAt49ChipErase = 3 * Sec;
constexpr Nanos V29Pm39Pm29Program = 20 * Us;
constexpr Nanos A29001Program = 35 * Us;
constexpr Nanos AssumedV29Pm39Pm29A29ChipErase = 1 * Sec;

// ---- serial parts ----------------------------------------------------------
constexpr Nanos M25pPageProgram = 3 * Ms;
constexpr Nanos M25p05ChipErase = 850 * Ms;
constexpr Nanos M25p10ChipErase = 1700 * Ms;
// The M25P10-A data sheet of November 2003 (revised to 1.7 s in 2007).
constexpr Nanos M25p10EarlyChipErase = 2500 * Ms;
constexpr Nanos At25fByteProgram = 60 * Us;
constexpr Nanos AssumedAt25fChipErase = 2 * Sec;
constexpr Nanos At45PageReplace = 7 * Ms;
constexpr Nanos AssumedNexFlashPageReplace = 5 * Ms;
// The controller-family page size is not stated; both parts replace 256-byte
// pages here.
constexpr std::uint32_t AssumedControllerPage = 256;

// ---- the families ----------------------------------------------------------
// What every part of a family shares; a row names its own figures.

// Atmel AT29 page-write parts: a chip erase is given one write cycle; bytes
// not loaded in a page write are left garbage.
constexpr PartSpec At29(PartSpec p) {
  p.kind = PartKind::ParallelPage;
  p.erase_time = p.program_time;
  p.byte_load_window = At29ByteLoadWindow;
  p.unlock_mask = Unlock15;
  return p;
}
// SST 29EE/29LE page-write parts erase the page before programming it: bytes
// not loaded come out as 0xFF.
constexpr PartSpec Sst29(PartSpec p) {
  p.kind = PartKind::ParallelPage;
  p.erase_time = p.program_time;
  p.byte_load_window = AssumedSstByteLoadWindow;
  p.unlock_mask = Unlock15;
  p.unloaded_bytes_erased = true;
  return p;
}
constexpr PartSpec W29ee(PartSpec p) {
  p.kind = PartKind::ParallelPage;
  p.erase_time = p.program_time;
  p.byte_load_window = W29eeByteLoadWindow;
  p.unlock_mask = Unlock15;
  p.unloaded_bytes_erased = true;
  return p;
}
// JEDEC byte-program parts: the wider unlock mask unless the row names one.
constexpr PartSpec Byte(PartSpec p) {
  p.kind = PartKind::ParallelByte;
  if (p.unlock_mask == 0) p.unlock_mask = Unlock15;
  return p;
}
constexpr PartSpec Opcode(PartSpec p) {
  p.kind = PartKind::SerialOpcode;
  return p;
}
constexpr PartSpec Controller(PartSpec p) {
  p.kind = PartKind::SerialController;
  return p;
}

constexpr auto Parts = std::to_array<PartSpec>({
    // Atmel page-write parts
    At29({.name = "AT29C256", .id = 0xDC1F, .size = 32 * KiB, .page = 64, .program_time = At29WriteCycle}),
    At29({.name = "AT29LV256", .id = 0xBC1F, .size = 32 * KiB, .page = 64, .program_time = At29LvWriteCycle}),
    At29({.name = "AT29C512", .id = 0x5D1F, .size = 64 * KiB, .page = 128, .program_time = At29WriteCycle}),
    At29({.name = "AT29LV512", .id = 0x3D1F, .size = 64 * KiB, .page = 128, .program_time = At29LvWriteCycle}),
    At29({.name = "AT29C010A", .id = 0xD51F, .size = 128 * KiB, .page = 128, .program_time = At29WriteCycle}),
    At29({.name = "AT29LV010A", .id = 0x351F, .size = 128 * KiB, .page = 128, .program_time = At29LvWriteCycle}),
    At29({.name = "AT29C020", .id = 0xDA1F, .size = 256 * KiB, .page = 256, .program_time = At29WriteCycle}),
    At29({.name = "AT29LV020", .id = 0xBA1F, .size = 256 * KiB, .page = 256, .program_time = At29LvWriteCycle}),
    At29({.name = "AT29C040A", .id = 0xA41F, .size = 512 * KiB, .page = 256, .program_time = At29WriteCycle}),
    At29({.name = "AT29LV040A", .id = 0xC41F, .size = 512 * KiB, .page = 256, .program_time = At29LvWriteCycle}),
    // Atmel byte-program parts
    Byte({.name = "AT49LV010", .id = 0x171F, .size = 128 * KiB, .program_time = At49lvProgram,
          .erase_time = AssumedAt49ChipErase}),
    Byte({.name = "AT49F001N", .id = 0x051F, .size = 128 * KiB, .program_time = At49fProgram,
          .erase_time = AssumedAt49ChipErase}),
    Byte({.name = "AT49F001T", .id = 0x041F, .size = 128 * KiB, .program_time = At49fProgram,
          .erase_time = AssumedAt49ChipErase}),
    Byte({.name = "AT49F512", .id = 0x031F, .size = 64 * KiB, .program_time = At49fProgram,
          .erase_time = AssumedAt49ChipErase}),
    // AMD (one part number, two device codes: the ID names each row)
    Byte({.name = "AM29F010AT", .id = 0x2001, .size = 128 * KiB, .program_time = Mx29fAm29fProgram,
          .erase_time = AssumedMx29fAm29fChipErase}),
    Byte({.name = "AM29F002B-B001", .id = 0xB001, .size = 256 * KiB, .program_time = Mx29fAm29fProgram,
          .erase_time = AssumedMx29fAm29fChipErase, .unlock_mask = Unlock11}),
    Byte({.name = "AM29F002B-3401", .id = 0x3401, .size = 256 * KiB, .program_time = Mx29fAm29fProgram,
          .erase_time = AssumedMx29fAm29fChipErase, .unlock_mask = Unlock11}),
    // SST
    Sst29({.name = "29EE512", .id = 0x5DBF, .size = 64 * KiB, .page = 128, .program_time = SstPageWriteCycle}),
    Sst29({.name = "29LE512", .id = 0x3DBF, .size = 64 * KiB, .page = 128, .program_time = SstPageWriteCycle}),
    Sst29({.name = "29EE010", .id = 0x07BF, .size = 128 * KiB, .page = 128, .program_time = SstPageWriteCycle}),
    Sst29({.name = "29LE010", .id = 0x08BF, .size = 128 * KiB, .page = 128, .program_time = SstPageWriteCycle}),
    Byte({.name = "SST39SF512", .id = 0xB4BF, .size = 64 * KiB, .program_time = Sst39Program,
          .erase_time = Sst39ChipErase}),
    Byte({.name = "SST39SF010", .id = 0xB5BF, .size = 128 * KiB, .program_time = Sst39Program,
          .erase_time = Sst39ChipErase}),
    Byte({.name = "SST39VF512", .id = 0xD4BF, .size = 64 * KiB, .program_time = Sst39Program,
          .erase_time = Sst39ChipErase}),
    Byte({.name = "SST39VF010", .id = 0xD5BF, .size = 128 * KiB, .program_time = Sst39Program,
          .erase_time = Sst39ChipErase}),
    // MXIC
    Byte({.name = "MX29F512", .id = 0x17C2, .size = 64 * KiB, .program_time = Mx29fAm29fProgram,
          .erase_time = AssumedMx29fAm29fChipErase}),
    Byte({.name = "MX29F001-18C2", .id = 0x18C2, .size = 128 * KiB, .program_time = Mx29fAm29fProgram,
          .erase_time = AssumedMx29fAm29fChipErase}),
    Byte({.name = "MX29F001-19C2", .id = 0x19C2, .size = 128 * KiB, .program_time = Mx29fAm29fProgram,
          .erase_time = AssumedMx29fAm29fChipErase}),
    // Mosel Vitelic
    Byte({.name = "V29LC51001", .id = 0x6040, .size = 128 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "V29C51001T-0140", .id = 0x0140, .size = 128 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "V29C51001T-A140", .id = 0xA140, .size = 128 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "V29C51000T-0040", .id = 0x0040, .size = 64 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "V29C51000T-A040", .id = 0xA040, .size = 64 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "V29LC51000", .id = 0x2040, .size = 64 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    // Winbond
    W29ee({.name = "W29EE011", .id = 0xC1DA, .size = 128 * KiB, .page = 128, .program_time = W29eeWriteCycle}),
    W29ee({.name = "W29EE512", .id = 0xC8DA, .size = 64 * KiB, .page = 128, .program_time = W29eeWriteCycle}),
    // PMC
    Byte({.name = "Pm39LV512R", .id = 0x1B9D, .size = 64 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "Pm39LV010R", .id = 0x1C9D, .size = 128 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "Pm29LV104RT", .id = 0x1E9D, .size = 512 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    Byte({.name = "Pm29LV104RB", .id = 0x2E9D, .size = 512 * KiB, .program_time = V29Pm39Pm29Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase}),
    // AMIC
    Byte({.name = "AmicA29001", .id = 0xA137, .size = 128 * KiB, .program_time = A29001Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase, .unlock_mask = Unlock11}),
    Byte({.name = "AmicA290011", .id = 0x4C37, .size = 128 * KiB, .program_time = A29001Program,
          .erase_time = AssumedV29Pm39Pm29A29ChipErase, .unlock_mask = Unlock11}),
    // Serial parts with a status register and opcodes: M25P parts program a
    // page at a time, AT25F parts a byte at a time.
    Opcode({.name = "M25P05", .size = 64 * KiB, .page = 128, .program_time = M25pPageProgram,
            .erase_time = M25p05ChipErase, .erase_opcode = 0xC7}),
    Opcode({.name = "M25P10", .size = 128 * KiB, .page = 128, .program_time = M25pPageProgram,
            .erase_time = M25p10ChipErase, .erase_opcode = 0xC7}),
    Opcode({.name = "M25P10-2003", .size = 128 * KiB, .page = 128, .program_time = M25pPageProgram,
            .erase_time = M25p10EarlyChipErase, .erase_opcode = 0xC7}),
    Opcode({.name = "AT25F512", .size = 64 * KiB, .page = 256, .program_time_per_byte = At25fByteProgram,
            .erase_time = AssumedAt25fChipErase, .erase_opcode = 0x62}),
    Opcode({.name = "AT25F1024", .size = 128 * KiB, .page = 256, .program_time_per_byte = At25fByteProgram,
            .erase_time = AssumedAt25fChipErase, .erase_opcode = 0x62}),
    // Serial parts whose pages replace (erase built in)
    Controller({.name = "AT45DB011", .size = 128 * KiB, .page = AssumedControllerPage,
                .program_time = At45PageReplace}),
    Controller({.name = "NX25F011B", .size = 128 * KiB, .page = AssumedControllerPage,
                .program_time = AssumedNexFlashPageReplace}),
    Controller({.name = "NEXFLASH", .size = 128 * KiB, .page = AssumedControllerPage,
                .program_time = AssumedNexFlashPageReplace}),
});

}  // namespace

std::span<const PartSpec> Catalogue() { return Parts; }

const PartSpec* FindPart(std::string_view name) {
  for (const PartSpec& p : Parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace bbflash::sim
