#pragma once
// A board's twin: the machine file of a simulated PC holding one board as a
// backup found it (its IDs, subsystem and command words, strap, wiring, BARs,
// flash part and contents), so that an update can be rehearsed on a copy of the
// very board before it runs on the real one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bbflash::sim {

struct BoardAsFound {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::uint8_t revision = 0;
  std::uint32_t subsystem = 0;
  std::uint16_t command = 0;
  std::array<std::uint32_t, 3> bars{};  // frame buffer, I/O, registers, as the BAR registers held them
  std::uint32_t rom_base = 0;
  std::uint8_t strap = 0;
  bool serial = false;
  std::uint16_t part_id = 0;  // parallel: the JEDEC ID
  std::uint32_t part_size = 0;
  bool permuted = false;
  std::vector<std::uint8_t> window;  // the ROM as its window showed it (window order)
};

struct Twin {
  std::string machine;                // the machine file's text
  std::vector<std::uint8_t> contents; // the part's array in its own address order
};

// The twin of `board`, whose part's array is to be stored in `contents_file`
// (named in the machine file, relative to it); nullopt with *why when the
// simulator has no part that fits.
[[nodiscard]] std::optional<Twin> MakeTwin(const BoardAsFound& board, const std::string& contents_file,
                                           std::string* why);

// The machine file of a whole PC: every board as its backup found it, each
// with its part's array stored in its own file (named relative to the machine
// file), and the restart of the run it mirrors (`restart_returns`: a restart
// comes back, as on a Linux run without --reboot). nullopt with *why when the
// simulator has no part that fits one of them.
struct PcBoard {
  BoardAsFound board;
  std::string contents_file;
};
[[nodiscard]] std::optional<std::string> MakePcMachine(const std::vector<PcBoard>& boards, bool restart_returns,
                                                       std::string* why);

}  // namespace bbflash::sim
