#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "flash/serial/serial_controller.h"
#include "flash/serial/serial_rom_type.h"

namespace bbflash::flash {
namespace {

struct TypeRow {
  std::uint8_t romid;
  SerialFamily family;
  std::uint16_t page;
  std::uint8_t erase;
  std::uint32_t erase_ms;
  const char* erase_message;
  std::uint32_t erase_max_ms = 0;
};

// Every strap value: the serial types with their family, page and erase, and
// the straps that name no serial ROM treated as the controller family.
TEST(SerialRomType, EveryStrapHasItsFamilyPageAndErase) {
  constexpr auto O = SerialFamily::OpcodeFamily;
  constexpr auto C = SerialFamily::ControllerFamily;
  const char* slow = "timeout: poll rom idle after bulk erase";
  const char* fast = "timeout : poll rom idle after bulk erase";
  const TypeRow rows[] = {
      {0, C, 256, 0, 0, ""},        {1, C, 256, 0, 0, ""},        {2, C, 256, 0, 0, ""},
      {3, C, 256, 0, 0, ""},        {4, C, 256, 0, 0, ""},        {5, O, 128, 0x62, 5000, slow, 5000},
      {6, O, 128, 0xC7, 2000, fast, 6000}, {7, C, 256, 0, 0, ""},       {8, C, 256, 0, 0, ""},
      {9, O, 128, 0x62, 5000, slow, 5000}, {10, C, 256, 0, 0, ""},      {11, O, 128, 0xC7, 2000, fast, 6000},
      {12, O, 128, 0xC7, 2000, fast, 6000}, {13, C, 256, 0, 0, ""},     {14, C, 256, 0, 0, ""},
      {15, C, 256, 0, 0, ""},
  };
  for (const TypeRow& r : rows) {
    SCOPED_TRACE(r.romid);
    const SerialRomType& t = SerialRomTypeOf(r.romid);
    EXPECT_EQ(t.family, r.family);
    EXPECT_EQ(SerialFamilyOf(r.romid), r.family);
    EXPECT_EQ(t.page_size, r.page);
    EXPECT_EQ(t.erase_opcode, r.erase);
    EXPECT_EQ(SerialEraseOpcode(r.romid), r.erase);
    if (r.erase != 0) {
      EXPECT_EQ(t.erase_ready_ms, r.erase_ms);
      EXPECT_EQ(std::string(t.erase_ready_message), r.erase_message);
      EXPECT_EQ(t.erase_ready_max_ms, r.erase_max_ms);
    }
    // The high nibble of the argument is not part of the strap.
    EXPECT_EQ(&SerialRomTypeOf(static_cast<std::uint8_t>(r.romid | 0xF0)), &t);
  }
}

// The row of an erase opcode, as the opcode-family program routine finds it.
TEST(SerialRomType, RowByEraseOpcode) {
  ASSERT_NE(SerialRomTypeByErase(0x62), nullptr);
  EXPECT_EQ(SerialRomTypeByErase(0x62)->erase_ready_ms, 5000u);
  ASSERT_NE(SerialRomTypeByErase(0xC7), nullptr);
  EXPECT_EQ(SerialRomTypeByErase(0xC7)->erase_ready_ms, 2000u);
  EXPECT_EQ(SerialRomTypeByErase(0x60), nullptr);
  EXPECT_EQ(SerialRomTypeByErase(0), nullptr);
}

}  // namespace
}  // namespace bbflash::flash
