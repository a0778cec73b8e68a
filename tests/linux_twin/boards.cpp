#include "linux_twin/boards.h"

#include <stdexcept>

#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

// The restart comes back on Linux (bbflash restarts nothing without --reboot),
// and no one waits at a key: the machine's restart "returns" and a key is
// there from the start, so that bbflash-sim runs the same course.
constexpr const char* Common = "key_at_ms = 0\nrestart = \"returns\"\nmax_virtual_s = 300\n";

std::string Adapter(const char* bus, const char* device_id, const char* strap, const char* flash, const char* extra) {
  return std::string("[[adapter]]\nbus = ") + bus + "\ndevice = 0\ndevice_id = " + device_id +
         "\ncommand = 0x0003\nsubsystem = 0x00014244\nstrap = " + strap + "\nflash = \"" + flash +
         "\"\ncontents = \"scenarios/roms/older_bios_128k.bin\"\n" + extra;
}

}  // namespace

const std::vector<Board>& Boards() {
  static const std::vector<Board> boards = {
      {"PageWrite", "parallel page-write AT29C010A", std::string(Common) + Adapter("1", "0x0501", "4", "AT29C010A", ""),
       0x10000, 0},
      {"BytePgmHdcp", "byte-program SST39SF010, HDCP chip",
       std::string(Common) + Adapter("1", "0x0531", "4", "SST39SF010", ""), 0xFC00, 0xFC00},
      {"Permuted", "permuted page-write AT29C010A, HDCP chip",
       std::string(Common) + Adapter("1", "0x0531", "4", "AT29C010A", "wiring = \"permuted\"\n"), 0xFC00, 0xFC00},
      {"SerialOpcodeHdcp", "serial opcode M25P10, HDCP chip",
       std::string(Common) + Adapter("1", "0x0531", "11", "M25P10", ""), 0x1FC00, 0x1FC00},
      {"SerialController", "serial controller AT45DB011, HDCP chip",
       std::string(Common) + Adapter("1", "0x0531", "10", "AT45DB011", ""), 0x1FC00, 0x1FC00},
      {"TwoAdapters", "two adapters: page-write AT29C010A and serial M25P10",
       std::string(Common) + Adapter("1", "0x0501", "4", "AT29C010A", "") +
           "[[adapter]]\nbus = 2\ndevice = 0\ndevice_id = 0x0534\ncommand = 0x0002\nsubsystem = 0x00014244\n"
           "strap = 11\nflash = \"M25P10\"\nprotected = false\n",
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
