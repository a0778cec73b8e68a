#include "recovery/open_close.h"

#include <algorithm>
#include <cstdio>

#include "config/lookups.h"
#include "discovery/pci_config.h"
#include "flash/parallel/part_id.h"

namespace bbflash::flash {
namespace {

void Refuse(RunState& rs, const char* what) {
  auto& t = rs.recovery_trouble;
  if (!t.refused) {
    std::snprintf(t.why.data(), t.why.size(), "the recovery record for the flash ROM at %02X %02X %s: %s",
                  rs.recovery.board.bus, rs.recovery.board.devfn, what, "the ROM was left as it was");
  }
  t.refused = true;
}

void NoteLeft(RunState& rs) {
  auto& t = rs.recovery_trouble;
  t.left_by_run = true;
  std::snprintf(t.left.data(), t.left.size(),
                "the bytes at risk on the flash ROM at %02X %02X are kept in a recovery record for the next run",
                rs.recovery.board.bus, rs.recovery.board.devfn);
}

std::string NameOf(const RunState& rs) { return RecoveryRecordName(rs.recovery.board.bus, rs.recovery.board.devfn); }

// True when a step of the board may open a record now (false: it must not
// start, and the refusal is noted).
bool MayOpen(RunState& rs) {
  if (rs.recovery_trouble.store_failed || rs.recovery_trouble.refused) {
    Refuse(rs, "could not be made");
    return false;
  }
  if (rs.recovery.left) {
    Refuse(rs, "of an earlier run is still there");
    return false;
  }
  return true;
}

// Writes the open record, the first time for its step.
bool WriteOpened(RunState& rs) {
  if (!rs.hw.WriteRecord(NameOf(rs), EncodeRecoveryRecord(rs.recovery.open))) {
    rs.recovery_trouble.store_failed = true;
    Refuse(rs, "could not be written");
    return false;
  }
  rs.recovery.written = true;
  rs.recovery.depth = 1;
  return true;
}

// The copy's bytes where `at_risk` holds, run by run.
std::vector<RecoveryRange> RangesOf(const std::vector<std::uint8_t>& copy, const std::vector<bool>& at_risk) {
  std::vector<RecoveryRange> ranges;
  for (std::uint32_t w = 0; w < copy.size();) {
    if (!at_risk[w]) {
      ++w;
      continue;
    }
    RecoveryRange r;
    r.offset = w;
    while (w < copy.size() && at_risk[w]) r.bytes.push_back(copy[w++]);
    ranges.push_back(std::move(r));
  }
  return ranges;
}

// A listing's record: what is at risk of the listed copy (and, once the part
// is named, of the part's bytes), the rest fingerprinted from the copy.
void ShapeListingRecord(RunState& rs, std::uint32_t probe_reach) {
  const std::vector<std::uint8_t>& copy = rs.recovery.listed;
  const auto length = static_cast<std::uint32_t>(copy.size());
  std::vector<bool> at_risk = IdentificationReach(rs.cfg, length);
  // The probe writes below probe_reach; a part that takes its writes may
  // change whole pages, and with the permuted bus a page lies scattered
  // through its 64 KB block.
  const std::uint64_t blocks = (std::uint64_t{probe_reach} + 0xFFFF) / 0x10000 * 0x10000;
  for (std::uint64_t w = 0; w < std::min<std::uint64_t>(blocks, length); ++w) at_risk[w] = true;
  RecoveryRecord& record = rs.recovery.open;
  record.board = rs.recovery.board;
  record.ranges = RangesOf(copy, at_risk);
  record.owned.clear();
  record.fingerprints = WindowFingerprints(record, copy.data(), length);
}

}  // namespace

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

bool OpenRecovery(RunState& rs, hw::Window crom, RecoveryStep step, std::vector<RecoveryRange> ranges,
                  std::vector<OwnedRange> owned) {
  if (!rs.recovery.board_known) return true;
  if (rs.recovery.depth > 0) {
    // Covered by the outer step's record, unless that record could not be
    // brought up to date for this step.
    if (rs.recovery_trouble.store_failed) return MayOpen(rs);
    ++rs.recovery.depth;
    return true;
  }
  if (!MayOpen(rs)) return false;
  rs.recovery.listed.clear();
  RecoveryRecord& record = rs.recovery.open;
  record = {};
  record.board = rs.recovery.board;
  record.step = step;
  record.ranges = std::move(ranges);
  record.owned = std::move(owned);
  // The bytes outside the ranges, as they read now, name this board.
  const std::uint32_t span = std::min(record.board.size, hw::WindowSize);
  std::vector<std::uint8_t> window(span);
  std::vector<bool> read(span, false);
  for (const RecoveryRange& r : record.ranges) {
    for (std::size_t k = 0; k < r.bytes.size() && r.offset + k < span; ++k) {
      window[r.offset + k] = r.bytes[k];
      read[r.offset + k] = true;
    }
  }
  for (const OwnedRange& o : record.owned) {
    for (std::uint32_t k = o.offset; k < o.offset + o.length && k < span; ++k) read[k] = true;
  }
  for (std::uint32_t k = 0; k < span; ++k) {
    if (!read[k]) window[k] = crom.Read8(k);
  }
  record.fingerprints = WindowFingerprints(record, window.data(), span);
  return WriteOpened(rs);
}

bool OpenListingRecovery(RunState& rs, hw::Window crom, const std::uint8_t* copy, std::uint32_t length) {
  if (!rs.recovery.board_known) return true;
  if (rs.recovery.depth > 0) return OpenRecovery(rs, crom, RecoveryStep::ParallelListing, {});  // the outer record's
  if (!MayOpen(rs)) return false;
  length = std::min(length, hw::WindowSize);
  rs.recovery.board.size = length;  // what the window shows, whatever the part
  rs.recovery.listed.assign(copy, copy + length);
  rs.recovery.open = {};
  rs.recovery.open.step = RecoveryStep::ParallelListing;
  ShapeListingRecord(rs, 0);
  return WriteOpened(rs);
}

void NoteRecoveryPart(RunState& rs, std::uint16_t part, bool permuted, std::uint32_t probe_reach) {
  if (!rs.recovery.board_known) return;
  BoardIdentity& board = rs.recovery.board;
  board.part_known = true;
  board.part = part;
  board.permuted = permuted;
  if (!rs.recovery.written) return;
  RecoveryRecord& record = rs.recovery.open;
  if (record.step == RecoveryStep::ParallelListing && !rs.recovery.listed.empty()) {
    // Past the listed copy's end the window is not the part's to prove.
    const std::uint32_t size = config::RomPartSize(rs.cfg, part);
    if (size != 0) board.size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(rs.recovery.listed.size()));
    ShapeListingRecord(rs, probe_reach);
  } else {
    record.board = board;
  }
  // A failed write leaves the record before it in place (the store replaces a
  // record whole or not at all): it still covers what ran so far, but not
  // what a listing's lock probe would change, so no later step starts.
  if (!rs.hw.WriteRecord(NameOf(rs), EncodeRecoveryRecord(record))) {
    rs.recovery_trouble.store_failed = true;
    Refuse(rs, "could not be written");
  }
}

void CloseRecovery(RunState& rs, bool ok) {
  if (!rs.recovery.board_known || rs.recovery.depth == 0) return;
  if (--rs.recovery.depth > 0) return;
  if (!rs.recovery.written) return;
  rs.recovery.written = false;
  if (ok) {
    if (rs.hw.RemoveRecord(NameOf(rs))) return;
    // The bytes are back but their record stays: replayed later it would
    // undo what this run writes next, so nothing more is written.
    rs.recovery_trouble.store_failed = true;
    Refuse(rs, "could not be removed");
    rs.recovery.left = true;
    return;
  }
  // The record says the step failed; should that write fail, the record
  // before it (of an interrupted step) stays and is as good.
  rs.recovery.open.failed = true;
  (void)rs.hw.WriteRecord(NameOf(rs), EncodeRecoveryRecord(rs.recovery.open));
  rs.recovery.left = true;
  NoteLeft(rs);
}

bool RangesHold(hw::Window crom, const std::vector<RecoveryRange>& ranges) {
  for (const RecoveryRange& r : ranges) {
    for (std::uint32_t k = 0; k < r.bytes.size(); ++k) {
      if (crom.Read8(r.offset + static_cast<std::uint32_t>(k)) != r.bytes[k]) return false;
    }
  }
  return true;
}

const char* RecoveryRefusal(RunState& rs) {
  auto& t = rs.recovery_trouble;
  if (!t.refused || t.why[0] == '\0') return nullptr;
  return t.why.data();
}

const char* RecoveryLeftByRun(RunState& rs) {
  auto& t = rs.recovery_trouble;
  if (!t.left_by_run) return nullptr;
  t.left_by_run = false;
  return t.left.data();
}

}  // namespace bbflash::flash
