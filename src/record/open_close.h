#pragma once
// Recovery records around the steps that put bytes the update does not own at
// risk. Before such a step the bytes go into a durable record naming the board
// (OpenRecovery); once they read back as they were the record goes
// (CloseRecovery with ok). A step inside another one is covered by the outer
// record and writes none of its own. Without a board set (a replay's own
// restore, covered by the record being replayed) nothing is recorded.
//
// No record, no risk: when the record cannot be made durable (the store
// fails, or a record an earlier run left for the board is still there),
// OpenRecovery says no and the step must not start; from then on no step of
// the run starts, and the run ends with the line RecoveryRefusal gives.

#include <cstdint>
#include <vector>

#include "hw/hardware_port.h"
#include "hw/window.h"
#include "record/log.h"
#include "record/record.h"

namespace bbflash::recovery {

// The identity of the board at bus/devfn as its configuration space shows it
// now; the part fields are the caller's.
[[nodiscard]] BoardIdentity ReadBoardIdentity(hw::HardwarePort& hw, std::uint8_t bus, std::uint8_t devfn);
// The same for a board whose serial part is known by its strap's romid and
// whose window shows `size` bytes of it.
[[nodiscard]] BoardIdentity ReadSerialBoardIdentity(hw::HardwarePort& hw, std::uint8_t bus, std::uint8_t devfn,
                                                    std::uint8_t romid, std::uint32_t size);

void SetRecoveryBoard(RecoveryLog log, const BoardIdentity& board);
void ClearRecoveryBoard(RecoveryLog log);

// length bytes of the window from offset.
[[nodiscard]] RecoveryRange ReadRange(hw::Window crom, std::uint32_t offset, std::uint32_t length);

// True when the step may start. `owned` are the window bytes the step writes
// on its own account; the record fingerprints what neither they nor the
// ranges cover, as the window shows it now.
[[nodiscard]] bool OpenRecovery(RecoveryLog log, hw::Window crom, RecoveryStep step, std::vector<RecoveryRange> ranges,
                                std::vector<OwnedRange> owned = {});
// The listing's record around a parallel part's identification and lock
// probe; `copy` is the window's first `length` bytes, read before any command
// cycle, and `reach` marks, per byte of the copy, those the identification's
// cycles can change (the caller's part identification knows which; a byte
// past its end counts as reached). Until the part is named the record holds
// only the reached bytes and fingerprints every other byte of the copy, so
// that it proves its board by more than the IDs of the slot.
[[nodiscard]] bool OpenListingRecovery(RecoveryLog log, hw::Window crom, const std::uint8_t* copy,
                                       std::uint32_t length, std::vector<bool> reach);
// The part of a board whose record was opened before it was known: the record
// is written again naming it (and, for a listing, its size, and the 64 KB
// blocks below probe_reach that the lock probe will reach join its ranges).
// Should that write fail, the record before it stays, whole, and covers the
// identification only: no later step starts.
void NoteRecoveryPart(RecoveryLog log, std::uint16_t part, bool permuted, std::uint32_t probe_reach = 0);
// ok: the bytes are back, the record goes; otherwise it stays for the next run,
// marked as left by a failed step.
void CloseRecovery(RecoveryLog log, bool ok);

// True when every byte of the ranges reads back through the window.
[[nodiscard]] bool RangesHold(hw::Window crom, const std::vector<RecoveryRange>& ranges);

// The line (without "Error: " and line break) saying why a step did not start,
// once; nullptr when none did or it was given already.
[[nodiscard]] const char* RecoveryRefusal(RecoveryLog log);
// The line saying a record this run wrote stays for the next run, once.
[[nodiscard]] const char* RecoveryLeftByRun(RecoveryLog log);

// The line (without "Error: " and line break) an update ends with when a record
// an earlier run left for its board is still there.
inline constexpr const char* RecordLeftText =
    "a recovery record of an interrupted run could not be applied to this board";

}  // namespace bbflash::recovery
