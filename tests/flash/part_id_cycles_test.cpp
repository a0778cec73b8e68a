// The product-ID reads issue their cycles through the bus tables in force:
// checked against a window that records every access.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_state.h"
#include "flash/parallel/part_id.h"
#include "flash/parallel/bus_tables.h"

namespace bbflash::flash {
namespace {

struct Access {
  char kind;  // 'W' write, 'R' read, 'T' wait
  std::uint32_t off;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

// Records window accesses and waits; reads answer from a fixed map.
class RecordingPort final : public hw::HardwarePort, public hw::WindowBus {
 public:
  std::vector<Access> log;
  std::uint8_t answer_at_0 = 0;
  std::uint8_t answer_at_other = 0;
  std::uint32_t answer_off = 0;

  std::uint8_t MemRead8(std::uint32_t phys) override {
    const std::uint32_t off = phys - Base;
    const std::uint8_t v = off == answer_off ? answer_at_0 : answer_at_other;
    log.push_back({'R', off, v});
    return v;
  }
  std::uint32_t MemRead32(std::uint32_t) override { return 0; }
  void MemWrite8(std::uint32_t phys, std::uint8_t v) override { log.push_back({'W', phys - Base, v}); }
  void MemWrite32(std::uint32_t, std::uint32_t) override {}

  int PrivilegeLevel() override { return 0; }
  std::uint8_t PciReadByte(std::uint8_t, std::uint8_t, std::uint8_t) override { return 0xFF; }
  std::uint16_t PciReadWord(std::uint8_t, std::uint8_t, std::uint8_t) override { return 0xFFFF; }
  std::uint32_t PciReadDword(std::uint8_t, std::uint8_t, std::uint8_t) override { return ~0u; }
  void PciWriteByte(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {}
  void PciWriteWord(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t) override {}
  void PciWriteDword(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
  hw::Window MapPhysical(std::uint32_t) override { return {}; }
  void UnmapPhysical(hw::Window) override {}
  std::uint32_t PortRead32(std::uint16_t) override { return ~0u; }
  void PortWrite8(std::uint16_t, std::uint8_t) override {}
  void WaitMs(std::uint32_t ms) override { log.push_back({'T', 0, ms}); }
  std::uint32_t ClockMs() override { return 0; }
  bool KeyWaiting() override { return false; }
  void Restart() override {}
  // No record store.
  bool WriteRecord(const std::string&, const std::vector<std::uint8_t>&) override { return false; }
  bool ReadRecord(const std::string&, std::vector<std::uint8_t>&) override { return false; }
  bool RemoveRecord(const std::string&) override { return true; }
  std::vector<std::string> RecordNames() override { return {}; }

  static constexpr std::uint32_t Base = 0xC0000000;
  hw::Window window() { return hw::Window(hw::BusAccess(this, Base)); }
};

struct Fixture {
  RecordingPort port;
  StringConsole console;
  RunState rs{port, console};
};

struct Case {
  const char* name;
  int permuted;
  bool inverted;
  std::uint32_t maker_off, device_off;  // window offsets of the two reads
  std::uint8_t maker_raw, device_raw;   // what the window answers there
  std::uint16_t expect_id;
  std::vector<Access> expect;
};

TEST(ReadPartId, CyclesThroughTheTablesInForce) {
  const std::vector<Case> cases = {
      {"identity", 0, false, 0x0000, 0x0001, 0x1F, 0xDC, 0xDC1F,
       {{'W', 0x5555, 0xAA}, {'W', 0x2AAA, 0x55}, {'W', 0x5555, 0x90}, {'T', 0, 10},
        {'R', 0x0000, 0x1F}, {'R', 0x0001, 0xDC},
        {'W', 0x5555, 0xAA}, {'W', 0x2AAA, 0x55}, {'W', 0x5555, 0xF0}, {'T', 0, 10}}},
      // Permuted: the entry lands at 0x2DAA/0xC255 with 0xD2, 0x2D, 0x48; the
      // ID bytes come from 0x0000 and 0x0400 and go back through data_in.
      {"permuted", 1, false, 0x0000, 0x0400, 0x48, 0x2D, 0x5590,
       {{'W', 0x2DAA, 0xD2}, {'W', 0xC255, 0x2D}, {'W', 0x2DAA, 0x48}, {'T', 0, 10},
        {'R', 0x0000, 0x48}, {'R', 0x0400, 0x2D},
        {'W', 0x2DAA, 0xD2}, {'W', 0xC255, 0x2D}, {'W', 0x2DAA, 0x78}, {'T', 0, 10}}},
      // Inverted with identity tables: complemented addresses and bytes; the
      // bytes read are not complemented.
      {"inverted", 0, true, 0xFFFF, 0xFFFE, 0x1F, 0xDC, 0xDC1F,
       {{'W', 0xAAAA, 0x55}, {'W', 0xD555, 0xAA}, {'W', 0xAAAA, 0x6F}, {'T', 0, 10},
        {'R', 0xFFFF, 0x1F}, {'R', 0xFFFE, 0xDC},
        {'W', 0xAAAA, 0x55}, {'W', 0xD555, 0xAA}, {'W', 0xAAAA, 0x0F}, {'T', 0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BuildBusTables(f.rs.discovery.bus, c.permuted);
    f.port.answer_off = c.maker_off;
    f.port.answer_at_0 = c.maker_raw;
    f.port.answer_at_other = c.device_raw;
    const std::uint16_t id = c.inverted ? ReadPartIdInverted(f.rs.Rom(), f.port.window())
                                        : ReadPartId(f.rs.Rom(), f.port.window());
    EXPECT_EQ(id, c.expect_id);
    EXPECT_EQ(f.port.log, c.expect);
  }
}

}  // namespace
}  // namespace bbflash::flash
