#pragma once
// The boards the Linux twin runs bbflash on: one of each kind the updater
// handles, and a PC with two adapters.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine_config.h"

namespace bbflash::twin {

struct Board {
  std::string name;          // a test-name-safe name
  std::string description;   // the words of the sweep's table in docs/reliability.md
  std::string machine_toml;  // as testing::MachineFromToml reads it
  std::uint32_t write_length = 0;  // the range the update writes [0, write_length), window order
  std::uint32_t hdcp_begin = 0;    // the HDCP area [hdcp_begin, +0x400); 0: none
};

// gtest names a parameter by this.
inline void PrintTo(const Board& board, std::ostream* os) { *os << board.name; }

[[nodiscard]] const std::vector<Board>& Boards();
[[nodiscard]] const Board& BoardNamed(const std::string& name);
[[nodiscard]] sim::MachineConfig ConfigOf(const Board& board);

}  // namespace bbflash::twin
