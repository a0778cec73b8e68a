#pragma once
// Recovery records: before a step that puts bytes the update does not own at
// risk (a chip erase, a lock probe's complement writes), the updater makes
// durable, in the platform's record store, which board it works on and the
// bytes at risk; the record goes once those bytes read back as they were. A
// run that finds a record left by an interrupted one puts the bytes back
// before it lists the board.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bbflash {

// What a record names a board by: its place and identity on the bus, and the
// flash part (parallel: part ID and whether the permuted bus found it; serial:
// the strap's romid).
struct BoardIdentity {
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::uint32_t subsystem = 0;
  bool serial = false;
  std::uint16_t part = 0;  // parallel part ID, or serial romid
  bool permuted = false;

  friend bool operator==(const BoardIdentity&, const BoardIdentity&) = default;
};

// What was running when the record was written.
enum class RecoveryStep : std::uint8_t {
  ByteModeErase = 1,   // parallel chip erase: the bytes past the written range
  SerialErase = 2,     // serial chip erase: the HDCP area
  SerialProbe = 3,     // serial lock probe and its restore: the whole part
  ParallelListing = 4, // identification and lock probe of a listed parallel part
  ParallelProbe = 5,   // the update's lock probe on a part that takes plain writes
  PageWrite = 6,       // page writes whose pages hold bytes past the written range
  Restore = 7,         // a backup written back: the whole window, as the backup holds it
};

struct RecoveryRange {
  std::uint32_t offset = 0;  // window offset
  std::vector<std::uint8_t> bytes;
};

struct RecoveryRecord {
  BoardIdentity board;
  RecoveryStep step = RecoveryStep::ByteModeErase;
  std::vector<RecoveryRange> ranges;
};

// The store's name of a board's record: one open record per board.
[[nodiscard]] std::string RecoveryRecordName(std::uint8_t bus, std::uint8_t devfn);
// Bus and devfn of a record name; nullopt for a name that is not a record's.
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseRecoveryRecordName(const std::string& name);

[[nodiscard]] std::vector<std::uint8_t> EncodeRecoveryRecord(const RecoveryRecord& record);
// nullopt when the bytes are not a whole, intact record.
[[nodiscard]] std::optional<RecoveryRecord> DecodeRecoveryRecord(const std::vector<std::uint8_t>& bytes);

}  // namespace bbflash
