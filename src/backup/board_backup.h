#pragma once
// A board as a backup knows it, and the way back to it: the part identified
// (what identification changed put back, as the listing does), the whole ROM
// window read twice, and a restore that writes a backup back into the part
// with the part's own algorithms, whole part, under a recovery record, and
// verifies it. The programs around the updater use these (bbflash --backup and
// --restore, and the same on the simulated PC); the updater itself does not.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_state.h"

namespace bbflash::backup {

struct BoardBackup {
  // Where and what the board is.
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::uint8_t revision = 0;
  std::uint32_t subsystem = 0;  // the word at 0x2C
  std::uint16_t command = 0;    // the command word as found
  std::array<std::uint32_t, 6> bars{};
  std::uint32_t rom_bar = 0;
  std::uint8_t strap = 0;  // romid, bits 20-23 of register 0xE4
  // Its flash part.
  bool serial = false;
  std::uint16_t part_id = 0;  // parallel: the JEDEC ID; serial: 0
  bool permuted = false;      // parallel: found through the permuted wiring
  std::string part;           // the configuration's part name, or the serial ROM type
  std::uint32_t part_size = 0;
  // The ROM as its window shows it, from offset 0 (window order: on a
  // permuted board not the part's own order).
  std::vector<std::uint8_t> contents;
  std::string sha256;  // of contents, as the description records it
  // The PC it was taken on (the platform's name for it; empty when not known,
  // as in backups written before it was recorded).
  std::string machine;
};

// The first `length` bytes of `window`, read twice; nullopt when the two reads
// differ, with the first offset that differed in *differs_at.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ReadTwice(hw::Window window, std::size_t length,
                                                                 std::size_t* differs_at);

// The board's configuration words as a backup records them (IDs, revision,
// subsystem word, command word, BARs, ROM BAR), read from b.bus and b.devfn.
void ReadConfigWords(hw::HardwarePort& port, BoardBackup& b);

// The description file of a backup: one "key value" line each.
[[nodiscard]] std::string DescribeBackup(const BoardBackup& b);
// The description file of a backup whose part could not be identified: the
// function as the platform names it, the configuration words of `b`, and the
// size and SHA-256 (b.sha256) of its `size` bytes. It has no part lines, so
// ParseBackupDescription refuses it and no restore writes it back.
[[nodiscard]] std::string DescribeUnidentified(const BoardBackup& b, const std::string& function, std::size_t size);
// The backup a description names (contents left empty); nullopt with *error
// saying which line is wrong.
[[nodiscard]] std::optional<BoardBackup> ParseBackupDescription(std::string_view text, std::string* error);

// Adapter `index` of the last scan: its IDs, its part identified, and its ROM
// window (window_length bytes) read twice. nullopt with *error (a clause: "its
// ROM read differently twice ...") when it cannot be backed up faithfully.
[[nodiscard]] std::optional<BoardBackup> TakeBoardBackup(RunState& rs, std::uint16_t index,
                                                         std::uint32_t window_length, std::string* error);

struct RestoreResult {
  enum class Status {
    Restored,         // written and verified
    AlreadyHeld,      // the part held the backup already: nothing written
    Refused,          // nothing written: `why`
    Failed,           // written, and `differing` bytes differ from the backup
  } status = Status::Refused;
  std::string why;
  std::uint32_t differing = 0;
  std::uint32_t length = 0;  // bytes compared
};

// Writes `backup.contents` back into the part of adapter `index`, whose state
// `board` (TakeBoardBackup) describes: the whole part, with the part's own
// algorithm, under a recovery record that holds the backup until it reads back,
// then the whole window verified. The caller has asked the restore rule
// (restore_rule.h) which backup goes back, and what of it.
[[nodiscard]] RestoreResult RestoreBoard(RunState& rs, std::uint16_t index, const BoardBackup& backup,
                                         const BoardBackup& board);

}  // namespace bbflash::backup
