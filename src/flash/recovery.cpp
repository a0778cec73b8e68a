/*
 * Keeps the run's recovery state in rs.recovery: a board is set first, then OpenRecovery and
 * CloseRecovery nest around risky steps. Only the outermost open writes a durable record, and only
 * the outermost close with ok removes it. A record found in the store when the board is set, or
 * one whose step failed, sets left, which stops any new record. ReadRange and RangesHold capture
 * and check the window bytes a record names.
 */
#include "flash/recovery.h"

#include "discovery/pci_config.h"

namespace bbflash::flash {

BoardIdentity ReadBoardIdentity(RunState& rs, std::uint8_t bus, std::uint8_t devfn) {
  BoardIdentity b;
  b.bus = bus;
  b.devfn = devfn;
  b.vendor_id = rs.hw.PciReadWord(bus, devfn, discovery::pci::VendorId);
  b.device_id = rs.hw.PciReadWord(bus, devfn, discovery::pci::DeviceId);
  b.subsystem = rs.hw.PciReadDword(bus, devfn, discovery::pci::Subsystem);
  return b;
}

void SetRecoveryBoard(RunState& rs, const BoardIdentity& board) {
  // Same bus and devfn keeps depth, written and left; only the identity fields are refreshed.
  if (rs.recovery.board_known && rs.recovery.board.bus == board.bus && rs.recovery.board.devfn == board.devfn) {
    rs.recovery.board = board;  // the same board, now with its part
    return;
  }
  rs.recovery = {};
  rs.recovery.board_known = true;
  rs.recovery.board = board;
  // A record already in the store (one the replay could not apply) holds
  // bytes no later step may overwrite.
  std::vector<std::uint8_t> old;
  rs.recovery.left = rs.hw.ReadRecord(RecoveryRecordName(board.bus, board.devfn), old);
}

void ClearRecoveryBoard(RunState& rs) { rs.recovery = {}; }

RecoveryRange ReadRange(hw::Window crom, std::uint32_t offset, std::uint32_t length) {
  RecoveryRange r;
  r.offset = offset;
  r.bytes.resize(length);
  for (std::uint32_t k = 0; k < length; ++k) r.bytes[k] = crom.Read8(offset + k);
  return r;
}

void OpenRecovery(RunState& rs, RecoveryStep step, std::vector<RecoveryRange> ranges) {
  if (!rs.recovery.board_known) return;
  // depth counts every open, even one that writes nothing, so each CloseRecovery pairs with one
  // open; a leftover record is never overwritten.
  if (rs.recovery.depth++ > 0 || rs.recovery.left) return;
  RecoveryRecord record;
  record.board = rs.recovery.board;
  record.step = step;
  record.ranges = std::move(ranges);
  rs.recovery.written = rs.hw.WriteRecord(RecoveryRecordName(record.board.bus, record.board.devfn),
                                          EncodeRecoveryRecord(record));
}

void CloseRecovery(RunState& rs, bool ok) {
  if (!rs.recovery.board_known || rs.recovery.depth == 0) return;
  if (--rs.recovery.depth > 0) return;
  // A failed outer step keeps the record and sets left so that no later step replaces it.
  if (ok && rs.recovery.written) {
    (void)rs.hw.RemoveRecord(RecoveryRecordName(rs.recovery.board.bus, rs.recovery.board.devfn));
  } else if (rs.recovery.written) {
    rs.recovery.left = true;
  }
  rs.recovery.written = false;
}

bool RangesHold(hw::Window crom, const std::vector<RecoveryRange>& ranges) {
  for (const RecoveryRange& r : ranges) {
    for (std::uint32_t k = 0; k < r.bytes.size(); ++k) {
      if (crom.Read8(r.offset + static_cast<std::uint32_t>(k)) != r.bytes[k]) return false;
    }
  }
  return true;
}

}  // namespace bbflash::flash
