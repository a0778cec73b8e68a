#include "flash/serial/serial_rom_type.h"

namespace bbflash::flash {
namespace {

constexpr SerialRomType Controller{};
// Chip-erase maxima: the M25P05-A and M25P10-A data sheets give 6 s (their
// earliest editions 2.5 s and 3 s typical, past the 2000 ms limit); for the
// AT25F parts no longer figure than the limit is known.
constexpr std::uint32_t At25fEraseMaxMs = 5000;
constexpr std::uint32_t M25pEraseMaxMs = 6000;

constexpr SerialRomType Erase62{SerialFamily::OpcodeFamily, 128, 0x62, 5000, At25fEraseMaxMs,
                                "timeout: poll rom idle after bulk erase"};
constexpr SerialRomType EraseC7{SerialFamily::OpcodeFamily, 128, 0xC7, 2000, M25pEraseMaxMs,
                                "timeout : poll rom idle after bulk erase"};

// Indexed by romid. Straps that name no serial ROM fall back to the controller
// family, as the serial dispatchers treat them.
constexpr std::array<SerialRomType, 16> SerialRomTypes = {
    Controller,  // 0
    Controller,  // 1
    Controller,  // 2
    Controller,  // 3
    Controller,  // 4
    Erase62,     // 5  ATMEL
    EraseC7,     // 6  ST
    Controller,  // 7  NEXFLASH
    Controller,  // 8
    Erase62,     // 9  AT25F1024
    Controller,  // 10 AT45DB011
    EraseC7,     // 11 ST M25P10
    EraseC7,     // 12 ST M25P05
    Controller,  // 13
    Controller,  // 14
    Controller,  // 15 ISSI NX25F011B
};

}  // namespace

const SerialRomType& SerialRomTypeOf(std::uint8_t romid) { return SerialRomTypes[romid & 15u]; }

const SerialRomType* SerialRomTypeByErase(std::uint8_t erase_opcode) {
  if (erase_opcode == 0) return nullptr;
  for (const SerialRomType& t : SerialRomTypes) {
    if (t.erase_opcode == erase_opcode) return &t;
  }
  return nullptr;
}

const SerialRomType& ControllerRomType() { return Controller; }

SerialFamily SerialFamilyOf(std::uint8_t romid) { return SerialRomTypeOf(romid).family; }

std::uint8_t SerialEraseOpcode(std::uint8_t romid) { return SerialRomTypeOf(romid).erase_opcode; }

}  // namespace bbflash::flash
