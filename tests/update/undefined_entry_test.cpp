// An adapter row whose asictype names no defined ASIC entry (the scan never
// records one, but the routines that take a row must not trust that): no
// register row of an undefined entry reaches the chip, nothing is opened and
// the flash keeps its contents.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/demo_payload.h"

#include "config/device_ids.h"
#include "discovery/discovery_fixture.h"
#include "flash/serial/serial_program.h"
#include "image/option_rom.h"
#include "image/payload.h"
#include "report/report.h"
#include "update/update_serial.h"

namespace bbflash::update {
namespace {

std::string DeviceIdLines(std::uint16_t asic_id) {
  const auto p = testing::DemoPayload();
  char line[128];
  std::snprintf(line, sizeof line, "BIOS DeviceID = 0x%04X \nASIC DeviceID = 0x%04X\n", image::ImageDeviceId(p.data()),
                asic_id);
  return line;
}

TEST(UndefinedAsicEntry, SerialRoutinesRefuseTheRow) {
  sim::AdapterConfig a = bbflash::testing::Adapter(1, 0, DevG, 11);
  a.flash = "M25P10";
  a.faults.flash.unprotectable = true;  // a probe that ran would change the part
  bbflash::testing::SimRun run(bbflash::testing::MachineWith({a}));
  run.rs.payload = testing::DemoPayload();
  const std::vector<std::uint8_t> before = run.adapter(0).serial_flash()->array();

  // Entries past nasic exist in the array but are not defined.
  const std::uint16_t undefined = run.rs.cfg.nasic;
  ASSERT_LT(undefined, config::MaxAsicEntries);
  run.rs.discovery.adapters.na = 1;
  run.rs.discovery.adapters.bn[0] = 1;
  run.rs.discovery.adapters.dn[0] = 0;
  run.rs.discovery.adapters.asictype[0] = undefined;

  EXPECT_EQ(report::TestSerialRomLocked(run.rs, 1, 0, undefined), 0);
  EXPECT_EQ(run.out.text(), "SetupAccess() fail.\n");

  run.out.Clear();
  EXPECT_EQ(UpdateSerialRom(run.rs, 0), 1);
  EXPECT_EQ(run.out.text(), DeviceIdLines(DevG) + "SetupAccess() fail.\n");

  EXPECT_TRUE(run.port.writes.empty());  // not even the command word was touched
  EXPECT_EQ(run.rs.discovery.access.open_mode, 0u);
  EXPECT_EQ(run.machine.open_windows(), 0u);
  EXPECT_TRUE(run.adapter(0).serial_flash()->array() == before);
}

}  // namespace
}  // namespace bbflash::update
