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

constexpr PartSpec At29(std::string_view name, std::uint16_t id, std::uint32_t size,
                        std::uint32_t page, Nanos cycle) {
  return {name, PartKind::ParallelPage, id, size, page, cycle, 0, cycle, At29ByteLoadWindow,
          Unlock15, false, 0};
}
constexpr PartSpec Sst29(std::string_view name, std::uint16_t id, std::uint32_t size) {
  // SST page writes erase the page before programming it: bytes not loaded
  // come out as 0xFF.
  return {name, PartKind::ParallelPage, id, size, 128, SstPageWriteCycle, 0, SstPageWriteCycle,
          AssumedSstByteLoadWindow, Unlock15, true, 0};
}
constexpr PartSpec W29ee(std::string_view name, std::uint16_t id, std::uint32_t size) {
  return {name, PartKind::ParallelPage, id, size, 128, W29eeWriteCycle, 0, W29eeWriteCycle,
          W29eeByteLoadWindow, Unlock15, true, 0};
}
constexpr PartSpec Byte(std::string_view name, std::uint16_t id, std::uint32_t size,
                        Nanos program, Nanos erase, std::uint16_t unlock = Unlock15) {
  return {name, PartKind::ParallelByte, id, size, 0, program, 0, erase, 0, unlock, false, 0};
}
constexpr PartSpec Opcode(std::string_view name, std::uint32_t size, std::uint32_t page,
                          Nanos page_time, Nanos per_byte, Nanos erase, std::uint8_t opcode) {
  return {name, PartKind::SerialOpcode, 0, size, page, page_time, per_byte, erase, 0, 0, false,
          opcode};
}
constexpr PartSpec Controller(std::string_view name, Nanos page_time) {
  return {name, PartKind::SerialController, 0, 128 * KiB, AssumedControllerPage, page_time, 0, 0,
          0, 0, false, 0};
}

constexpr auto Parts = std::to_array<PartSpec>({
    // Atmel page-write parts
    At29("AT29C256", 0xDC1F, 32 * KiB, 64, At29WriteCycle),
    At29("AT29LV256", 0xBC1F, 32 * KiB, 64, At29LvWriteCycle),
    At29("AT29C512", 0x5D1F, 64 * KiB, 128, At29WriteCycle),
    At29("AT29LV512", 0x3D1F, 64 * KiB, 128, At29LvWriteCycle),
    At29("AT29C010A", 0xD51F, 128 * KiB, 128, At29WriteCycle),
    At29("AT29LV010A", 0x351F, 128 * KiB, 128, At29LvWriteCycle),
    At29("AT29C020", 0xDA1F, 256 * KiB, 256, At29WriteCycle),
    At29("AT29LV020", 0xBA1F, 256 * KiB, 256, At29LvWriteCycle),
    At29("AT29C040A", 0xA41F, 512 * KiB, 256, At29WriteCycle),
    At29("AT29LV040A", 0xC41F, 512 * KiB, 256, At29LvWriteCycle),
    // Atmel byte-program parts
    Byte("AT49LV010", 0x171F, 128 * KiB, At49lvProgram, AssumedAt49ChipErase),
    Byte("AT49F001N", 0x051F, 128 * KiB, At49fProgram, AssumedAt49ChipErase),
    Byte("AT49F001T", 0x041F, 128 * KiB, At49fProgram, AssumedAt49ChipErase),
    Byte("AT49F512", 0x031F, 64 * KiB, At49fProgram, AssumedAt49ChipErase),
    // AMD (one part number, two device codes: the ID names each row)
    Byte("AM29F010AT", 0x2001, 128 * KiB, Mx29fAm29fProgram, AssumedMx29fAm29fChipErase),
    Byte("AM29F002B-B001", 0xB001, 256 * KiB, Mx29fAm29fProgram, AssumedMx29fAm29fChipErase,
         Unlock11),
    Byte("AM29F002B-3401", 0x3401, 256 * KiB, Mx29fAm29fProgram, AssumedMx29fAm29fChipErase,
         Unlock11),
    // SST
    Sst29("29EE512", 0x5DBF, 64 * KiB),
    Sst29("29LE512", 0x3DBF, 64 * KiB),
    Sst29("29EE010", 0x07BF, 128 * KiB),
    Sst29("29LE010", 0x08BF, 128 * KiB),
    Byte("SST39SF512", 0xB4BF, 64 * KiB, Sst39Program, Sst39ChipErase),
    Byte("SST39SF010", 0xB5BF, 128 * KiB, Sst39Program, Sst39ChipErase),
    Byte("SST39VF512", 0xD4BF, 64 * KiB, Sst39Program, Sst39ChipErase),
    Byte("SST39VF010", 0xD5BF, 128 * KiB, Sst39Program, Sst39ChipErase),
    // MXIC
    Byte("MX29F512", 0x17C2, 64 * KiB, Mx29fAm29fProgram, AssumedMx29fAm29fChipErase),
    Byte("MX29F001-18C2", 0x18C2, 128 * KiB, Mx29fAm29fProgram, AssumedMx29fAm29fChipErase),
    Byte("MX29F001-19C2", 0x19C2, 128 * KiB, Mx29fAm29fProgram, AssumedMx29fAm29fChipErase),
    // Mosel Vitelic
    Byte("V29LC51001", 0x6040, 128 * KiB, V29Pm39Pm29Program, AssumedV29Pm39Pm29A29ChipErase),
    Byte("V29C51001T-0140", 0x0140, 128 * KiB, V29Pm39Pm29Program,
         AssumedV29Pm39Pm29A29ChipErase),
    Byte("V29C51001T-A140", 0xA140, 128 * KiB, V29Pm39Pm29Program,
         AssumedV29Pm39Pm29A29ChipErase),
    Byte("V29C51000T-0040", 0x0040, 64 * KiB, V29Pm39Pm29Program,
         AssumedV29Pm39Pm29A29ChipErase),
    Byte("V29C51000T-A040", 0xA040, 64 * KiB, V29Pm39Pm29Program,
         AssumedV29Pm39Pm29A29ChipErase),
    Byte("V29LC51000", 0x2040, 64 * KiB, V29Pm39Pm29Program, AssumedV29Pm39Pm29A29ChipErase),
    // Winbond
    W29ee("W29EE011", 0xC1DA, 128 * KiB),
    W29ee("W29EE512", 0xC8DA, 64 * KiB),
    // PMC
    Byte("Pm39LV512R", 0x1B9D, 64 * KiB, V29Pm39Pm29Program, AssumedV29Pm39Pm29A29ChipErase),
    Byte("Pm39LV010R", 0x1C9D, 128 * KiB, V29Pm39Pm29Program, AssumedV29Pm39Pm29A29ChipErase),
    Byte("Pm29LV104RT", 0x1E9D, 512 * KiB, V29Pm39Pm29Program, AssumedV29Pm39Pm29A29ChipErase),
    Byte("Pm29LV104RB", 0x2E9D, 512 * KiB, V29Pm39Pm29Program, AssumedV29Pm39Pm29A29ChipErase),
    // AMIC
    Byte("AmicA29001", 0xA137, 128 * KiB, A29001Program, AssumedV29Pm39Pm29A29ChipErase,
         Unlock11),
    Byte("AmicA290011", 0x4C37, 128 * KiB, A29001Program, AssumedV29Pm39Pm29A29ChipErase,
         Unlock11),
    // Serial parts with a status register and opcodes
    Opcode("M25P05", 64 * KiB, 128, M25pPageProgram, 0, M25p05ChipErase, 0xC7),
    Opcode("M25P10", 128 * KiB, 128, M25pPageProgram, 0, M25p10ChipErase, 0xC7),
    Opcode("M25P10-2003", 128 * KiB, 128, M25pPageProgram, 0, M25p10EarlyChipErase, 0xC7),
    Opcode("AT25F512", 64 * KiB, 256, 0, At25fByteProgram, AssumedAt25fChipErase, 0x62),
    Opcode("AT25F1024", 128 * KiB, 256, 0, At25fByteProgram, AssumedAt25fChipErase, 0x62),
    // Serial parts whose pages replace (erase built in)
    Controller("AT45DB011", At45PageReplace),
    Controller("NX25F011B", AssumedNexFlashPageReplace),
    Controller("NEXFLASH", AssumedNexFlashPageReplace),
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
