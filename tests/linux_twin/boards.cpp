#include "linux_twin/boards.h"

#include <stdexcept>

#include "support/machine_toml.h"
#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

// The restart comes back on Linux (bbflash restarts nothing without --reboot),
// and no one waits at a key: the machine's restart "returns" and a key is
// there from the start, so that bbflash-sim runs the same course.
std::string Machine(const std::vector<toml::table>& adapters) {
  return testing::MachineToml(toml::table{{"key_at_ms", 0}, {"restart", "returns"}, {"max_virtual_s", 300}}, adapters);
}

// The maker's board at bus 1, holding an older BIOS; `extra`: further keys.
toml::table Adapter(unsigned device_id, int strap, const char* flash, const toml::table& extra = {}) {
  const toml::table adapter{{"bus", 1},
                            {"device", 0},
                            {"device_id", device_id},
                            {"command", 0x0003},
                            {"subsystem", 0x00014244},
                            {"strap", strap},
                            {"flash", flash},
                            {"contents", "scenarios/roms/older_bios_128k.bin"}};
  return testing::Merged(adapter, extra);
}

}  // namespace

const std::vector<Board>& Boards() {
  static const std::vector<Board> boards = {
      {"PageWrite", "parallel page-write AT29C010A", Machine({Adapter(0x0501, 4, "AT29C010A")}), 0x10000, 0},
      {"BytePgmHdcp", "byte-program SST39SF010, HDCP chip", Machine({Adapter(0x0531, 4, "SST39SF010")}), 0xFC00,
       0xFC00},
      {"Permuted", "permuted page-write AT29C010A, HDCP chip",
       Machine({Adapter(0x0531, 4, "AT29C010A", toml::table{{"wiring", "permuted"}})}), 0xFC00, 0xFC00},
      {"SerialOpcodeHdcp", "serial opcode M25P10, HDCP chip", Machine({Adapter(0x0531, 11, "M25P10")}), 0x1FC00,
       0x1FC00},
      {"SerialController", "serial controller AT45DB011, HDCP chip", Machine({Adapter(0x0531, 10, "AT45DB011")}),
       0x1FC00, 0x1FC00},
      {"TwoAdapters", "two adapters: page-write AT29C010A and serial M25P10",
       Machine({Adapter(0x0501, 4, "AT29C010A"),
                toml::table{{"bus", 2}, {"device", 0}, {"device_id", 0x0534}, {"command", 0x0002},
                            {"subsystem", 0x00014244}, {"strap", 11}, {"flash", "M25P10"}, {"protected", false}}}),
       0x10000, 0},
  };
  return boards;
}

const Board& BoardNamed(const std::string& name) {
  for (const Board& b : Boards()) {
    if (b.name == name) return b;
  }
  throw std::invalid_argument("no board " + name);
}

sim::MachineConfig ConfigOf(const Board& board) { return testing::MachineFromToml(board.machine_toml); }

}  // namespace bbflash::twin
