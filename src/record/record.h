#pragma once
// Recovery records: before a step that puts bytes the update does not own at
// risk (a chip erase, a lock probe's complement writes), the updater makes
// durable, in the platform's record store, which board it works on and the
// bytes at risk; the record goes once those bytes read back as they were. A
// run that finds a record left by an interrupted one puts the bytes back
// before it lists the board, but only onto a board that could have come from
// the record through the step it names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hw/record_name.h"

namespace bbflash {

// What a record names a board by: its place and identity on the bus, and the
// flash part (parallel: part ID and whether the permuted bus found it; serial:
// the strap's romid) once it is known.
struct BoardIdentity {
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::uint32_t subsystem = 0;
  bool serial = false;
  bool part_known = false;  // false only for a listing's record taken before identification
  std::uint16_t part = 0;   // parallel part ID, or serial romid
  bool permuted = false;
  std::uint32_t size = 0;  // bytes of the part the window shows; 0 when not known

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

// True for the steps that only erase (bits to 1) and then program toward the
// recorded bytes (bits to 0): a byte of their ranges can read as recorded, or
// with some of the recorded 0 bits still 1, and nothing else.
[[nodiscard]] bool StepOnlyErasesAndReprograms(RecoveryStep step);

struct RecoveryRange {
  std::uint32_t offset = 0;  // window offset
  std::vector<std::uint8_t> bytes;
};

// A part of the window the step writes on its own account (the image): its
// bytes are the step's to change and are not recorded.
struct OwnedRange {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// Fingerprints cover the window in blocks of this size.
inline constexpr std::uint32_t FingerprintBlock = 0x1000;

struct RecoveryRecord {
  BoardIdentity board;
  RecoveryStep step = RecoveryStep::ByteModeErase;
  bool failed = false;  // the step ended and could not put the bytes back (else it was cut short)
  std::vector<RecoveryRange> ranges;
  std::vector<OwnedRange> owned;
  // One per FingerprintBlock of the part's bytes the window shows (board.size,
  // at most the window), over the bytes of that block that are in no range and
  // no owned range as they read when the record was made.
  std::vector<std::uint64_t> fingerprints;
};

// The fingerprints of `window` (board.size bytes, at most the window) for a
// record with these ranges.
[[nodiscard]] std::vector<std::uint64_t> WindowFingerprints(const RecoveryRecord& record, const std::uint8_t* window,
                                                            std::uint32_t length);

// The store's names of the records (bbflash-recovery-BB-DD), one grammar for
// the updater and the platforms' stores.
using hw::LooksLikeRecoveryRecordName;
using hw::ParseRecoveryRecordName;
using hw::RecoveryRecordName;

// The largest encoded record: the window's bytes, its fingerprints and the
// headers, with room to spare.
inline constexpr std::size_t MaxRecoveryRecordBytes = 0x30000;

[[nodiscard]] std::vector<std::uint8_t> EncodeRecoveryRecord(const RecoveryRecord& record);
// nullopt when the bytes are not a whole, intact record of this format whose
// ranges lie in the window, apart from one another.
[[nodiscard]] std::optional<RecoveryRecord> DecodeRecoveryRecord(const std::vector<std::uint8_t>& bytes);

}  // namespace bbflash
