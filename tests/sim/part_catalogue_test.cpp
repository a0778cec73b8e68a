/*
 * Checks the flash part catalogue for internal consistency and against the updater's built-in
 * configuration. Catalogue() is scanned in place: FindById does a linear search by ID and FindPart
 * a lookup by name, and both must return pointers into the same rows. The first test applies
 * per-kind rules to every row. The next two compare each parallel part's ID, size and page with a
 * hard-coded copy of the ROM table and with the parsed configuration text, and count the parallel
 * rows so that no extra one slips in. The last two pin exact sizes, timings and opcodes for named
 * serial and parallel parts.
 */
#include "sim/part_catalogue.h"

#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/parser.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdint>
#include <set>
#include <string>

namespace bbflash::sim {
namespace {

// Returns the first catalogue row whose ID matches, or nullptr. Serial rows are expected to carry
// ID 0, so a lookup of 0 would land on whichever of them comes first; the tests call this only
// with the nonzero IDs of parallel parts.
const PartSpec* FindById(std::uint16_t id) {
  for (const PartSpec& p : Catalogue()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

TEST(PartCatalogue, RowsAreConsistent) {
  // Names are collected from every row, but IDs only from parallel rows, because all serial rows
  // share ID 0. insert(...).second is false on a repeat, which is how a duplicate is flagged.
  std::set<std::string_view> names;
  std::set<std::uint16_t> ids;
  for (const PartSpec& p : Catalogue()) {
    SCOPED_TRACE(std::string(p.name));
    EXPECT_FALSE(p.name.empty());
    EXPECT_TRUE(names.insert(p.name).second) << "duplicate name";
    EXPECT_TRUE(std::has_single_bit(p.size));
    // Must be the address of this very row, so a second row with the same name, or a lookup that
    // returned a copy, fails here.
    EXPECT_EQ(FindPart(p.name), &p);
    switch (p.kind) {
      case PartKind::ParallelPage:
        EXPECT_TRUE(p.page == 64 || p.page == 128 || p.page == 256);
        EXPECT_EQ(p.size % p.page, 0u);
        EXPECT_GT(p.program_time, 0u);
        EXPECT_EQ(p.erase_time, p.program_time) << "chip erase is one write cycle";
        EXPECT_GT(p.byte_load_window, 0u);
        // The byte-load window must close before the page write would be done.
        EXPECT_LT(p.byte_load_window, p.program_time);
        break;
      case PartKind::ParallelByte:
        // A page of 0 marks a byte-programmed part; HoldsEveryParallelPartOfTheBuiltinTable
        // derives the kind from this same zero.
        EXPECT_EQ(p.page, 0u);
        EXPECT_GT(p.program_time, 0u);
        EXPECT_GT(p.erase_time, p.program_time);
        EXPECT_EQ(p.byte_load_window, 0u);
        break;
      case PartKind::SerialOpcode:
      case PartKind::SerialController:
        EXPECT_EQ(p.id, 0u);
        EXPECT_TRUE(std::has_single_bit(p.page));
        EXPECT_EQ(p.size % p.page, 0u);
        // A serial part is timed either per page or per byte; in HoldsTheSerialParts each row has
        // exactly one of the two nonzero.
        EXPECT_TRUE(p.program_time > 0 || p.program_time_per_byte > 0);
        break;
    }
    if (p.kind == PartKind::ParallelPage || p.kind == PartKind::ParallelByte) {
      EXPECT_TRUE(ids.insert(p.id).second) << "duplicate ID";
      // Worked check for the unlock rule below: mask 0x7FFF keeps 0x5555, which is under 0x8000,
      // the smallest size in the built-in table; mask 0x7FF keeps 0x555.
      EXPECT_TRUE(p.unlock_mask == 0x7FFF || p.unlock_mask == 0x7FF);
      // The unlock addresses must lie inside the part.
      EXPECT_LT(0x5555u & p.unlock_mask, p.size);
    }
    if (p.kind == PartKind::SerialOpcode) {
      // Controller rows are exempt from this, because their expected erase time and opcode are
      // both 0.
      EXPECT_TRUE(p.erase_opcode == 0xC7 || p.erase_opcode == 0x62);
      EXPECT_GT(p.erase_time, 0u);
    }
  }
  // Unknown and empty names must both miss rather than match some row.
  EXPECT_EQ(FindPart("no such part"), nullptr);
  EXPECT_EQ(FindPart(""), nullptr);
}

// One row of the built-in ROM table as the test mirrors it; a seg_size of 0 stands for a
// byte-programmed part, and any other value is the page size.
struct RomRow {
  std::uint16_t id;
  std::uint32_t size;
  std::uint32_t seg_size;
};

// Every parallel part the built-in configuration names (its ROM table).
constexpr RomRow BuiltinParallelParts[] = {
    {0xDC1F, 0x8000, 64},   {0xBC1F, 0x8000, 64},   {0x5D1F, 0x10000, 128}, {0x3D1F, 0x10000, 128},
    {0xD51F, 0x20000, 128}, {0x351F, 0x20000, 128}, {0xDA1F, 0x40000, 256}, {0xBA1F, 0x40000, 256},
    {0xA41F, 0x80000, 256}, {0xC41F, 0x80000, 256}, {0x171F, 0x20000, 0},   {0x051F, 0x20000, 0},
    {0x041F, 0x20000, 0},   {0x031F, 0x10000, 0},   {0x2001, 0x20000, 0},   {0xB001, 0x40000, 0},
    {0x3401, 0x40000, 0},   {0x5DBF, 0x10000, 128}, {0x3DBF, 0x10000, 128}, {0x07BF, 0x20000, 128},
    {0x08BF, 0x20000, 128}, {0xB4BF, 0x10000, 0},   {0xB5BF, 0x20000, 0},   {0xD4BF, 0x10000, 0},
    {0xD5BF, 0x20000, 0},   {0x17C2, 0x10000, 0},   {0x18C2, 0x20000, 0},   {0x19C2, 0x20000, 0},
    {0x6040, 0x20000, 0},   {0x0140, 0x20000, 0},   {0xA140, 0x20000, 0},   {0x0040, 0x10000, 0},
    {0xA040, 0x10000, 0},   {0x2040, 0x10000, 0},   {0xC1DA, 0x20000, 128}, {0xC8DA, 0x10000, 128},
    {0x1B9D, 0x10000, 0},   {0x1C9D, 0x20000, 0},   {0x1E9D, 0x80000, 0},   {0x2E9D, 0x80000, 0},
    {0xA137, 0x20000, 0},   {0x4C37, 0x20000, 0},
};

// Looks up every table ID, then counts the catalogue's parallel rows. Because IDs are unique in
// the catalogue, equal counts mean it holds no parallel part beyond these rows.
TEST(PartCatalogue, HoldsEveryParallelPartOfTheBuiltinTable) {
  for (const RomRow& row : BuiltinParallelParts) {
    SCOPED_TRACE(testing::Message() << std::hex << row.id);
    const PartSpec* p = FindById(row.id);
    // ASSERT returns from the whole test, so a missing ID stops it before p is dereferenced.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, row.size);
    EXPECT_EQ(p->page, row.seg_size);
    EXPECT_EQ(p->kind, row.seg_size == 0 ? PartKind::ParallelByte : PartKind::ParallelPage);
  }
  std::size_t parallel = 0;
  for (const PartSpec& p : Catalogue()) {
    if (p.kind == PartKind::ParallelPage || p.kind == PartKind::ParallelByte) ++parallel;
  }
  EXPECT_EQ(parallel, std::size(BuiltinParallelParts)) << "a parallel part outside the table";
}

// The same check against the configuration the updater carries, parsed: every
// row with an ID is a catalogue part of that name (or that name and "-" and
// its ID, where one part number has two IDs).
TEST(PartCatalogue, HoldsEveryPartOfTheParsedBuiltinConfiguration) {
  // The tables own their row arrays, sized to the configuration maximums; rows are read back from
  // tables.rom up to tables.nrom once parsing is done.
  config::ConfigTables tables;
  tables.asic = std::make_unique<config::AsicEntry[]>(config::MaxAsicEntries);
  tables.rom = std::make_unique<config::RomPart[]>(config::MaxRomParts);
  config::ParseConfiguration(config::BuiltinConfigText(), tables);
  ASSERT_GT(tables.nrom, 0);
  int parallel = 0;
  for (std::uint16_t i = 0; i < tables.nrom; ++i) {
    const config::RomPart& row = tables.rom[i];
    // part_no is a fixed char array that may fill its whole length with no terminator, so strnlen
    // bounds the copy to the array size.
    const std::string part_no(row.part_no.data(), strnlen(row.part_no.data(), row.part_no.size()));
    SCOPED_TRACE(part_no);
    // Serial rows all share ID 0, so they are matched by part number instead of by ID.
    if (row.id == 0) {
      const PartSpec* p = FindPart(part_no);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(p->kind == PartKind::SerialOpcode || p->kind == PartKind::SerialController);
      EXPECT_EQ(p->size, row.size);
      continue;
    }
    ++parallel;
    const PartSpec* p = FindById(row.id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, row.size);
    EXPECT_EQ(p->page, static_cast<std::uint32_t>(row.seg_size));
    char suffixed[32];
    // %04X pads the ID to four upper-case hex digits, so a part number P with ID 0x51F gives
    // "P-051F".
    std::snprintf(suffixed, sizeof suffixed, "%s-%04X", part_no.c_str(), row.id);
    EXPECT_TRUE(p->name == part_no || p->name == suffixed) << p->name;
  }
  // Must equal the 42 rows of BuiltinParallelParts, which ties the parsed text to the hard-coded
  // copy.
  EXPECT_EQ(parallel, 42);
}

// Pins each serial part's kind, geometry, timing and chip-erase opcode. page_time is charged per
// page and byte_time per byte, and only one of them is nonzero in each row; controller rows carry
// zero erase time and opcode.
TEST(PartCatalogue, HoldsTheSerialParts) {
  struct Row {
    std::string_view name;
    PartKind kind;
    std::uint32_t size;
    std::uint32_t page;
    Nanos page_time;
    Nanos byte_time;
    Nanos erase;
    std::uint8_t opcode;
  };
  const Row rows[] = {
      {"M25P05", PartKind::SerialOpcode, 0x10000, 128, 3 * Ms, 0, 850 * Ms, 0xC7},
      {"M25P10", PartKind::SerialOpcode, 0x20000, 128, 3 * Ms, 0, 1700 * Ms, 0xC7},
      // The M25P10-A of the November 2003 data sheet: 2.5 s typical, past the
      // 2,000 ms the update allows opcode 0xC7 (scenario ser-m25p10-2003).
      {"M25P10-2003", PartKind::SerialOpcode, 0x20000, 128, 3 * Ms, 0, 2500 * Ms, 0xC7},
      {"AT25F512", PartKind::SerialOpcode, 0x10000, 256, 0, 60 * Us, 2 * Sec, 0x62},
      {"AT25F1024", PartKind::SerialOpcode, 0x20000, 256, 0, 60 * Us, 2 * Sec, 0x62},
      {"AT45DB011", PartKind::SerialController, 0x20000, 256, 7 * Ms, 0, 0, 0},
      {"NX25F011B", PartKind::SerialController, 0x20000, 256, 5 * Ms, 0, 0, 0},
      {"NEXFLASH", PartKind::SerialController, 0x20000, 256, 5 * Ms, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    const PartSpec* p = FindPart(r.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, r.kind);
    EXPECT_EQ(p->size, r.size);
    EXPECT_EQ(p->page, r.page);
    EXPECT_EQ(p->program_time, r.page_time);
    EXPECT_EQ(p->program_time_per_byte, r.byte_time);
    EXPECT_EQ(p->erase_time, r.erase);
    EXPECT_EQ(p->erase_opcode, r.opcode);
  }
}

// Rows with a nonzero window are page-write parts, whose erase time equals the program time as
// RowsAreConsistent requires. Rows with a zero window are byte parts, whose erase takes far longer
// than one byte.
TEST(PartCatalogue, FamilyTimings) {
  struct Row {
    std::string_view name;
    Nanos program;
    Nanos erase;
    Nanos window;
    bool unloaded_erased;
  };
  const Row rows[] = {
      {"AT29C010A", 10 * Ms, 10 * Ms, 150 * Us, false},
      {"AT29LV256", 20 * Ms, 20 * Ms, 150 * Us, false},
      {"W29EE011", 10 * Ms, 10 * Ms, 300 * Us, true},
      {"W29EE512", 10 * Ms, 10 * Ms, 300 * Us, true},
      {"29EE010", 5 * Ms, 5 * Ms, 150 * Us, true},
      {"29LE512", 5 * Ms, 5 * Ms, 150 * Us, true},
      {"SST39SF010", 14 * Us, 70 * Ms, 0, false},
      {"SST39VF512", 14 * Us, 70 * Ms, 0, false},
      {"MX29F001-19C2", 7 * Us, 1 * Sec, 0, false},
      {"AM29F010AT", 7 * Us, 1 * Sec, 0, false},
      {"AT49F512", 10 * Us, 3 * Sec, 0, false},
      {"AT49LV010", 30 * Us, 3 * Sec, 0, false},
      {"V29C51000T-A040", 20 * Us, 1 * Sec, 0, false},
      {"Pm39LV010R", 20 * Us, 1 * Sec, 0, false},
      {"Pm29LV104RB", 20 * Us, 1 * Sec, 0, false},
      {"AmicA29001", 35 * Us, 1 * Sec, 0, false},
      {"AmicA290011", 35 * Us, 1 * Sec, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    const PartSpec* p = FindPart(r.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->program_time, r.program);
    EXPECT_EQ(p->erase_time, r.erase);
    EXPECT_EQ(p->byte_load_window, r.window);
    EXPECT_EQ(p->unloaded_bytes_erased, r.unloaded_erased);
  }
}

}  // namespace
}  // namespace bbflash::sim
