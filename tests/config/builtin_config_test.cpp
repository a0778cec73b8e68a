// The built-in configuration text must yield exactly these tables.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/device_ids.h"
#include "config/lookups.h"
#include "config_test_util.h"

namespace bbflash::config {
namespace {

using testing::Parse;

// One expected init row: an offset with two and/or pairs, matched against init_reg's reg_offset,
// reg_and, reg_or, reg_and2 and reg_or2 at the same index.
struct InitRow {
  std::uint16_t offset;
  std::uint32_t and1, or1, and2, or2;
};
// One expected write-enable or write-disable row; ExpectRows checks only these three values.
struct Row {
  std::uint16_t offset;
  std::uint32_t and1, or1;
};

// Rows are compared by index, so each table must list its rows in the order the configuration text
// gives them; S6 and P9 name the same six offsets 0x0198 to 0x01B0 in different orders.
const std::vector<InitRow> S6 = {
    {0x01C0, 0x00FFFFFF, 0x06000000, 0x00FFFFFF, 0x06000000},
    {0x019C, 0, 0, 0xFFFFFFFF, 0},
    {0x01A0, 0, 0, 0xFFFFFFFF, 0},
    {0x0198, 0, 0, 0xFFFFFFFF, 0},
    {0x01AC, 0, 0, 0xFFFFFFFF, 0},
    {0x01B0, 0, 0, 0xFFFFFFFF, 0},
    {0x01A8, 0, 0, 0xFFFFFFFF, 0},
    {0x0C40, 0xFFDFFFFF, 0, 0xFFFFFFFF, 0},
};
// Same as S6 except for the or values of the first row: 0x04000000 instead of 0x06000000.
const std::vector<InitRow> S4 = {
    {0x01C0, 0x00FFFFFF, 0x04000000, 0x00FFFFFF, 0x04000000},
    {0x019C, 0, 0, 0xFFFFFFFF, 0},
    {0x01A0, 0, 0, 0xFFFFFFFF, 0},
    {0x0198, 0, 0, 0xFFFFFFFF, 0},
    {0x01AC, 0, 0, 0xFFFFFFFF, 0},
    {0x01B0, 0, 0, 0xFFFFFFFF, 0},
    {0x01A8, 0, 0, 0xFFFFFFFF, 0},
    {0x0C40, 0xFFDFFFFF, 0, 0xFFFFFFFF, 0},
};
const std::vector<InitRow> P9 = {
    {0x0190, 0xFFE0FFFF, 0x00090000, 0xFFFFFFFF, 0},
    {0x019C, 0, 0, 0, 0},
    {0x01AC, 0, 0, 0, 0},
    {0x01A0, 0, 0, 0, 0},
    {0x01B0, 0, 0, 0, 0},
    {0x0198, 0, 0, 0, 0},
    {0x01A8, 0, 0, 0, 0},
    {0x0C40, 0xFFDFFFFF, 0, 0, 0},
    {0x0030, 0xFFFFEFFF, 0, 0, 0},
};
// Differs from P9 in two ways. Its second pair is 0xFFFFFFFF and 0 on every row, where P9 has
// zeros from the second row on. It also has an extra row at 0x0288 before 0x0C40, giving ten rows
// to P9's nine.
const std::vector<InitRow> P10 = {
    {0x0190, 0xFFE0FFFF, 0x00090000, 0xFFFFFFFF, 0},
    {0x019C, 0, 0, 0xFFFFFFFF, 0},
    {0x01AC, 0, 0, 0xFFFFFFFF, 0},
    {0x01A0, 0, 0, 0xFFFFFFFF, 0},
    {0x01B0, 0, 0, 0xFFFFFFFF, 0},
    {0x0198, 0, 0, 0xFFFFFFFF, 0},
    {0x01A8, 0, 0, 0xFFFFFFFF, 0},
    {0x0288, 0xFDFFFFFF, 0, 0xFFFFFFFF, 0},
    {0x0C40, 0xFFDFFFFF, 0, 0xFFFFFFFF, 0},
    {0x0030, 0xFFFFEFFF, 0, 0xFFFFFFFF, 0},
};
// Eight rows whose and/or values are zero in both pairs.
const std::vector<InitRow> R8 = {
    {0x01A0, 0, 0, 0, 0}, {0x01A8, 0, 0, 0, 0}, {0x0194, 0, 0, 0, 0}, {0x01C8, 0, 0, 0, 0},
    {0x01CC, 0, 0, 0, 0}, {0x0C40, 0, 0, 0, 0}, {0x0094, 0, 0, 0, 0}, {0x0090, 0, 0, 0, 0},
};
const InitRow Row0190 = {0x0190, 0xFFE0FFFF, 0x00090000, 0xFFFFFFFF, 0};
const InitRow Row0050 = {0x0050, 0xFFFFFFFF, 0x04000000, 0xFFFFFFFF, 0};

// The rows of ExpectedAsics entry 17 (DevJ): Row0190, then the eight R8 rows, then Row0050, ten in
// all.
std::vector<InitRow> Entry17Rows() {
  std::vector<InitRow> r{Row0190};
  r.insert(r.end(), R8.begin(), R8.end());
  r.push_back(Row0050);
  return r;
}
// The rows of entry 18 (DevK): R8 followed by Row0050, nine in all.
std::vector<InitRow> Entry18Rows() {
  std::vector<InitRow> r = R8;
  r.push_back(Row0050);
  return r;
}

// Empty, so an entry using it expects n_init_reg to be 0.
const std::vector<InitRow> NoInit;
const std::vector<Row> NoRows;
// The disable row's and value 0xFFFFFF7F is ~0x00000080, the enable row's or value; the 0x04A0
// pair below repeats the same values at another offset.
const std::vector<Row> WrEn30 = {{0x0030, 0xFFFFFFFF, 0x00000080}};
const std::vector<Row> WrDis30 = {{0x0030, 0xFFFFFF7F, 0x00000000}};
const std::vector<Row> WrEn4A0 = {{0x04A0, 0xFFFFFFFF, 0x00000080}};
const std::vector<Row> WrDis4A0 = {{0x04A0, 0xFFFFFF7F, 0x00000000}};

// wr_en and wr_dis point at the shared file-level vectors. init is held by value because
// Entry17Rows and Entry18Rows build new vectors on each call.
struct ExpectedAsic {
  const char* keyword;
  std::uint16_t id;
  std::uint16_t id_mask;
  const char* chip_type;
  std::uint16_t flash_bit_reg;
  std::uint32_t flash_bit_mask;
  std::uint32_t flash_bit_val;
  std::vector<InitRow> init;
  const std::vector<Row>* wr_en;
  const std::vector<Row>* wr_dis;
};

// One entry per parsed AsicEntry, in parse order. The same device id can appear twice, under
// ASIC_SF and under ASIC (DevA at 0 and 13), so entries are matched by position, not by id. Only
// DevH to DevK carry flash bit register 0x00E4 with mask and value 0x400; the rest have 0xFFFF and
// zeros.
std::vector<ExpectedAsic> ExpectedAsics() {
  return {
      {"ASIC_SF", DevA, 0xFFFF, "FamilyA", 0xFFFF, 0, 0, S6, &NoRows, &NoRows},
      {"ASIC_SF", DevB, 0xFFF0, "FamilyB", 0xFFFF, 0, 0, S6, &NoRows, &NoRows},
      {"ASIC_SF", DevC1, 0xFFFF, "FamilyC", 0xFFFF, 0, 0, S6, &NoRows, &NoRows},
      {"ASIC_SF", DevC2, 0xFFFF, "FamilyC", 0xFFFF, 0, 0, S6, &NoRows, &NoRows},
      {"ASIC_SF", DevD, 0xFFF0, "FamilyD", 0xFFFF, 0, 0, S4, &NoRows, &NoRows},
      {"ASIC_SF", DevE1, 0xFFFF, "FamilyE", 0xFFFF, 0, 0, S6, &NoRows, &NoRows},
      {"ASIC_SF", DevE2, 0xFFFF, "FamilyE", 0xFFFF, 0, 0, S6, &NoRows, &NoRows},
      {"ASIC_SF", DevF, 0xFFF0, "FamilyF", 0xFFFF, 0, 0, S4, &NoRows, &NoRows},
      {"ASIC", DevG, 0xFFFF, "FamilyG", 0xFFFF, 0, 0, P9, &WrEn30, &WrDis30},
      {"ASIC", DevC1, 0xFFFF, "FamilyC", 0xFFFF, 0, 0, P9, &WrEn30, &WrDis30},
      {"ASIC", DevE1, 0xFFFF, "FamilyE", 0xFFFF, 0, 0, P9, &WrEn30, &WrDis30},
      {"ASIC", DevC2, 0xFFFC, "FamilyF", 0xFFFF, 0, 0, P9, &WrEn30, &WrDis30},
      {"ASIC", DevE2, 0xFFFC, "FamilyF", 0xFFFF, 0, 0, P9, &WrEn30, &WrDis30},
      {"ASIC", DevA, 0xFFFF, "FamilyA", 0xFFFF, 0, 0, P9, &WrEn30, &WrDis30},
      {"ASIC", DevB, 0xFFF0, "FamilyB", 0xFFFF, 0, 0, P10, &WrEn30, &WrDis30},
      {"ASIC", DevH, 0xFF00, "FamilyH", 0x00E4, 0x400, 0x400, R8, &WrEn30, &WrDis30},
      {"ASIC", DevI, 0xFF00, "FamilyI", 0x00E4, 0x400, 0x400, R8, &WrEn30, &WrDis30},
      {"ASIC", DevJ, 0xFF00, "FamilyJ", 0x00E4, 0x400, 0x400, Entry17Rows(), &WrEn30, &WrDis30},
      {"ASIC", DevK, 0xFF00, "FamilyK", 0x00E4, 0x400, 0x400, Entry18Rows(), &WrEn30, &WrDis30},
      {"ASIC", DevL1, 0xFFFF, "FamilyL", 0xFFFF, 0, 0, NoInit, &WrEn4A0, &WrDis4A0},
      {"ASIC", DevL2, 0xFFFF, "FamilyL", 0xFFFF, 0, 0, NoInit, &WrEn4A0, &WrDis4A0},
      {"ASIC", DevM1, 0xFFFC, "FamilyM", 0xFFFF, 0, 0, NoInit, &WrEn4A0, &WrDis4A0},
      {"ASIC", DevM2, 0xFFFE, "FamilyM", 0xFFFF, 0, 0, NoInit, &WrEn4A0, &WrDis4A0},
      {"ASIC", DevN, 0xFFF0, "FamilyN", 0xFFFF, 0, 0, NoInit, &WrEn4A0, &WrDis4A0},
  };
}

struct ExpectedRom {
  std::uint16_t id;
  const char* part_no;
  std::uint32_t size;
  std::int32_t seg_size;
};

// Forty-seven parts in parse order. Five share id 0x0000, and some names recur under two ids, such
// as AM29F002B at 0xB001 and 0x3401.
const std::vector<ExpectedRom> ExpectedRoms = {
    {0xDC1F, "AT29C256", 0x8000, 64},       {0xBC1F, "AT29LV256", 0x8000, 64},
    {0x5D1F, "AT29C512", 0x10000, 128},     {0x3D1F, "AT29LV512", 0x10000, 128},
    {0xD51F, "AT29C010A", 0x20000, 128},    {0x351F, "AT29LV010A", 0x20000, 128},
    {0xDA1F, "AT29C020", 0x40000, 256},     {0xBA1F, "AT29LV020", 0x40000, 256},
    {0xA41F, "AT29C040A", 0x80000, 256},    {0xC41F, "AT29LV040A", 0x80000, 256},
    {0x171F, "AT49LV010", 0x20000, 0},      {0x051F, "AT49F001N", 0x20000, 0},
    {0x041F, "AT49F001T", 0x20000, 0},      {0x031F, "AT49F512", 0x10000, 0},
    {0x0000, "AT25F1024", 0x20000, 0},      {0x0000, "AT45DB011", 0x20000, 0},
    {0x2001, "AM29F010AT", 0x20000, 0},     {0xB001, "AM29F002B", 0x40000, 0},
    {0x3401, "AM29F002B", 0x40000, 0},      {0x5DBF, "29EE512", 0x10000, 128},
    {0x3DBF, "29LE512", 0x10000, 128},      {0x07BF, "29EE010", 0x20000, 128},
    {0x08BF, "29LE010", 0x20000, 128},      {0xB4BF, "SST39SF512", 0x10000, 0},
    {0xB5BF, "SST39SF010", 0x20000, 0},     {0xD4BF, "SST39VF512", 0x10000, 0},
    {0xD5BF, "SST39VF010", 0x20000, 0},     {0x0000, "M25P05", 0x10000, 0},
    {0x0000, "M25P10", 0x20000, 0},         {0x17C2, "MX29F512", 0x10000, 0},
    {0x18C2, "MX29F001", 0x20000, 0},       {0x19C2, "MX29F001", 0x20000, 0},
    {0x6040, "V29LC51001", 0x20000, 0},     {0x0140, "V29C51001T", 0x20000, 0},
    {0xA140, "V29C51001T", 0x20000, 0},     {0x0040, "V29C51000T", 0x10000, 0},
    {0xA040, "V29C51000T", 0x10000, 0},     {0x2040, "V29LC51000", 0x10000, 0},
    {0xC1DA, "W29EE011", 0x20000, 128},     {0xC8DA, "W29EE512", 0x10000, 128},
    {0x0000, "NX25F011B", 0x20000, 0},      {0x1B9D, "Pm39LV512R", 0x10000, 0},
    {0x1C9D, "Pm39LV010R", 0x20000, 0},     {0x1E9D, "Pm29LV104RT", 0x80000, 0},
    {0x2E9D, "Pm29LV104RB", 0x80000, 0},    {0xA137, "AmicA29001", 0x20000, 0},
    {0x4C37, "AmicA290011", 0x20000, 0},
};

// A failed ASSERT on the count returns only from this helper, not from the calling test, so later
// entries are still checked after a count mismatch.
template <std::size_t N>
void ExpectRows(const RegRows<N>& rows, std::uint16_t count, const std::vector<Row>& want,
                const std::string& what) {
  ASSERT_EQ(count, want.size()) << what;
  for (std::size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(rows.reg_offset[r], want[r].offset) << what << " row " << r;
    EXPECT_EQ(rows.reg_and[r], want[r].and1) << what << " row " << r;
    EXPECT_EQ(rows.reg_or[r], want[r].or1) << what << " row " << r;
  }
}

TEST(BuiltinConfig, TextHasCrLfLineEndsThroughout) {
  const std::string_view text = BuiltinConfigText();
  // Guards the substr below: with fewer than two characters, size() - 2 wraps around and substr
  // would throw.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::size_t lines = 0;
  // Each LF must follow a CR and each CR must precede an LF, so a lone CR or LF anywhere fails; an
  // embedded NUL fails too.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      // An LF at index 0 has no character before it; stopping here keeps text[i - 1] from reading
      // before the start.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(text[i - 1], '\r') << "bare LF at " << i;
    }
    if (text[i] == '\r') {
      // A CR as the last character has no LF after it; stopping here keeps text[i + 1] inside the
      // string.
      ASSERT_LT(i + 1, text.size());
      EXPECT_EQ(text[i + 1], '\n') << "bare CR at " << i;
    }
    EXPECT_NE(text[i], '\0');
  }
  // Counts LFs; requiring more than 100 lines keeps a truncated text from passing the checks
  // above.
  EXPECT_GT(lines, 100u);
}

TEST(BuiltinConfig, YieldsTheAsicTableEntryByEntry) {
  const ConfigTables t = Parse(BuiltinConfigText());
  const std::vector<ExpectedAsic> want = ExpectedAsics();
  // Checked first so that t.asic is indexed only for entries counted by nasic.
  ASSERT_EQ(t.nasic, want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const AsicEntry& e = t.asic[i];
    const ExpectedAsic& w = want[i];
    const std::string at = "entry " + std::to_string(i);
    // keyword and chip_type are compared as C strings, up to their first NUL.
    EXPECT_STREQ(e.keyword.data(), w.keyword) << at;
    EXPECT_EQ(e.id, w.id) << at;
    EXPECT_EQ(e.id_mask, w.id_mask) << at;
    EXPECT_STREQ(e.chip_type.data(), w.chip_type) << at;
    EXPECT_EQ(e.flash_bit_reg, w.flash_bit_reg) << at;
    EXPECT_EQ(e.flash_bit_mask, w.flash_bit_mask) << at;
    EXPECT_EQ(e.flash_bit_val, w.flash_bit_val) << at;
    // A wrong row count stops the whole test here, before the row loop indexes init_reg.
    ASSERT_EQ(e.n_init_reg, w.init.size()) << at;
    for (std::size_t r = 0; r < w.init.size(); ++r) {
      EXPECT_EQ(e.init_reg.reg_offset[r], w.init[r].offset) << at << " init row " << r;
      EXPECT_EQ(e.init_reg.reg_and[r], w.init[r].and1) << at << " init row " << r;
      EXPECT_EQ(e.init_reg.reg_or[r], w.init[r].or1) << at << " init row " << r;
      EXPECT_EQ(e.init_reg.reg_and2[r], w.init[r].and2) << at << " init row " << r;
      EXPECT_EQ(e.init_reg.reg_or2[r], w.init[r].or2) << at << " init row " << r;
    }
    // Every entry is expected to have no end rows.
    EXPECT_EQ(e.n_end_reg, 0) << at;
    ExpectRows(e.wr_en, e.n_wr_en, *w.wr_en, at + " wr_en");
    ExpectRows(e.wr_dis, e.n_wr_dis, *w.wr_dis, at + " wr_dis");
  }
}

// Matches the ROM table part by part; t.rom is indexed only after nrom equals the expected count.
TEST(BuiltinConfig, YieldsTheRomTablePartByPart) {
  const ConfigTables t = Parse(BuiltinConfigText());
  ASSERT_EQ(t.nrom, ExpectedRoms.size());
  for (std::size_t i = 0; i < ExpectedRoms.size(); ++i) {
    const RomPart& p = t.rom[i];
    EXPECT_EQ(p.id, ExpectedRoms[i].id) << "part " << i;
    EXPECT_STREQ(p.part_no.data(), ExpectedRoms[i].part_no) << "part " << i;
    EXPECT_EQ(p.size, ExpectedRoms[i].size) << "part " << i;
    EXPECT_EQ(p.seg_size, ExpectedRoms[i].seg_size) << "part " << i;
  }
}

// Starts from tables whose repeat and delay are 7 and 9 rather than 1, so the test passes only if
// the text itself sets both to 1; ParseConfiguration fills the given tables in place.
TEST(BuiltinConfig, SetsRepeatAndDelayToOne) {
  ConfigTables t = testing::MakeTables();
  t.repeat = 7;
  t.delay = 9;
  ParseConfiguration(BuiltinConfigText(), t);
  EXPECT_EQ(t.repeat, 1);
  EXPECT_EQ(t.delay, 1);
}

TEST(BuiltinConfig, LookupsFindTheFirstPartOfAnId) {
  const ConfigTables t = Parse(BuiltinConfigText());
  struct Case {
    std::uint16_t id;
    std::uint32_t size;
    const char* name;
    int index;  // -1: none
  };
  // For an id shared by several parts, the lookups return the first: 0x0000 gives index 14
  // although parts 15, 27, 28 and 40 share it. 0x18C2 must be index 30, not part 31, which has the
  // same name under id 0x19C2. An unknown id gives size 0, an empty name and a null pointer.
  const Case cases[] = {
      {0xDC1F, 0x8000, "AT29C256", 0},
      {0x0000, 0x20000, "AT25F1024", 14},  // first of the five serial parts
      {0x18C2, 0x20000, "MX29F001", 30},
      {0x4C37, 0x20000, "AmicA290011", 46},  // the last part
      {0xFFFF, 0, "", -1},                   // what an empty ROM window reads
      {0x1234, 0, "", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RomPartSize(t, c.id), c.size) << std::hex << c.id;
    EXPECT_STREQ(RomPartName(t, c.id), c.name) << std::hex << c.id;
    // Compared by address, so the pointer must point into t.rom itself, not at a copy.
    const RomPart* p = FindRomPart(t, c.id);
    if (c.index < 0) {
      EXPECT_EQ(p, nullptr) << std::hex << c.id;
    } else {
      EXPECT_EQ(p, &t.rom[static_cast<std::size_t>(c.index)]) << std::hex << c.id;
    }
  }
}

}  // namespace
}  // namespace bbflash::config
