// The ROM-type strap: what each value of the nibble means.

#include <array>
#include <cstdint>

#include "discovery/scan.h"

namespace bbflash::discovery {
namespace {

enum class RomKind { None, Parallel, Serial };

struct RomType {
  const char* name;
  RomKind kind;
  std::uint32_t serial_size;
};

// Equal names are one text.
constexpr const char NoRom[] = "No ROM";
constexpr const char Parallel[] = "Parallel";

// Indexed by the strap nibble, with sixteen entries so that every 4-bit value has a meaning;
// serial_size is the serial part's size in bytes, and 0 for parallel or none.
constexpr std::array<RomType, 16> RomTypeNames = {{
    {NoRom, RomKind::None, 0},
    {NoRom, RomKind::None, 0},
    {NoRom, RomKind::None, 0},
    {NoRom, RomKind::None, 0},
    {Parallel, RomKind::Parallel, 0},
    {"ATMEL", RomKind::Serial, 0x20000},
    {"ST", RomKind::Serial, 0x20000},
    {"NEXFLASH", RomKind::Serial, 0x20000},
    {Parallel, RomKind::Parallel, 0},
    {"AT25F1024", RomKind::Serial, 0x20000},
    {"AT45DB011", RomKind::Serial, 0x20000},
    {"ST M25P10", RomKind::Serial, 0x20000},
    {"ST M25P05", RomKind::Serial, 0x10000},
    {NoRom, RomKind::None, 0},
    {Parallel, RomKind::Parallel, 0},
    {"ISSI NX25F011B", RomKind::Serial, 0x20000},
}};

// Only the low four bits are used, so any byte stays inside the table: 0x25 reads entry 5.
const RomType& TypeOf(std::uint8_t romid) { return RomTypeNames[romid & 0x0F]; }

}  // namespace

std::uint32_t SerialRomSize(std::uint8_t romid) { return TypeOf(romid).serial_size; }

const char* RomTypeName(std::uint8_t romid) { return TypeOf(romid).name; }

// No ROM counts with parallel here; the listing sends both to its parallel line.
bool RomTypeIsParallelOrNone(std::uint8_t romid) { return TypeOf(romid).kind != RomKind::Serial; }

// Unlike the test above, this excludes the No ROM entries.
bool RomTypeIsParallel(std::uint8_t romid) { return TypeOf(romid).kind == RomKind::Parallel; }

}  // namespace bbflash::discovery
