#include "record/open_close.h"

#include <algorithm>
#include <cstdio>

#include "config/lookups.h"
#include "hw/pci_config.h"

namespace bbflash::recovery {
namespace {

// `then` says what became of the step: it did not start (the ROM holds what
// earlier runs and steps left, which this line does not vouch for), or the run
// writes nothing more.
void Refuse(RecoveryLog log, const char* what, const char* then = "the step that needed it did not start") {
  auto& t = log.trouble;
  if (!t.refused) {
    std::snprintf(t.why.data(), t.why.size(), "the recovery record for the flash ROM at %02X %02X %s: %s",
                  log.state.board.bus, log.state.board.devfn, what, then);
  }
  t.refused = true;
}

void NoteLeft(RecoveryLog log) {
  auto& t = log.trouble;
  t.left_by_run = true;
  std::snprintf(t.left.data(), t.left.size(),
                "the bytes at risk on the flash ROM at %02X %02X are kept in a recovery record for the next run",
                log.state.board.bus, log.state.board.devfn);
}

std::string NameOf(const RecoveryLog& log) { return RecoveryRecordName(log.state.board.bus, log.state.board.devfn); }

// True when a step of the board may open a record now (false: it must not
// start, and the refusal is noted).
bool MayOpen(RecoveryLog log) {
  if (log.trouble.store_failed || log.trouble.refused) {
    Refuse(log, "could not be made");
    return false;
  }
  if (log.state.left) {
    Refuse(log, "of an earlier run is still there");
    return false;
  }
  return true;
}

// Writes the open record, the first time for its step.
bool WriteOpened(RecoveryLog log) {
  if (!log.store.WriteRecord(NameOf(log), EncodeRecoveryRecord(log.state.open))) {
    log.trouble.store_failed = true;
    Refuse(log, "could not be written");
    return false;
  }
  log.state.written = true;
  log.state.depth = 1;
  return true;
}

// The copy's bytes where at_risk(w) holds, run by run.
template <class AtRisk>
std::vector<RecoveryRange> RangesOf(const std::vector<std::uint8_t>& copy, AtRisk at_risk) {
  std::vector<RecoveryRange> ranges;
  const auto size = static_cast<std::uint32_t>(copy.size());
  for (std::uint32_t w = 0; w < size;) {
    if (!at_risk(w)) {
      ++w;
      continue;
    }
    const std::uint32_t begin = w;
    while (w < size && at_risk(w)) ++w;
    RecoveryRange r;
    r.offset = begin;
    r.bytes.assign(copy.begin() + begin, copy.begin() + w);
    ranges.push_back(std::move(r));
  }
  return ranges;
}

// A listing's record: what is at risk of the listed copy (and, once the part
// is named, of the part's bytes), the rest fingerprinted from the copy.
void ShapeListingRecord(RecoveryLog log, std::uint32_t probe_reach) {
  const std::vector<std::uint8_t>& copy = log.state.listed;
  const auto length = static_cast<std::uint32_t>(copy.size());
  const std::vector<bool>& reach = log.state.listed_reach;  // past its end every byte is at risk
  // The probe writes below probe_reach; a part that takes its writes may
  // change whole pages, and with the permuted bus a page lies scattered
  // through its 64 KB block.
  const std::uint64_t blocks = (std::uint64_t{probe_reach} + 0xFFFF) / 0x10000 * 0x10000;
  const auto probed_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, length));
  const auto at_risk = [&](std::uint32_t w) { return w < probed_end || w >= reach.size() || reach[w]; };
  RecoveryRecord& record = log.state.open;
  record.board = log.state.board;
  record.ranges = RangesOf(copy, at_risk);
  record.owned.clear();
  record.fingerprints = WindowFingerprints(record, copy.data(), length);
}

}  // namespace

BoardIdentity ReadBoardIdentity(hw::HardwarePort& hw, std::uint8_t bus, std::uint8_t devfn) {
  BoardIdentity b;
  b.bus = bus;
  b.devfn = devfn;
  b.vendor_id = hw.PciReadWord(bus, devfn, hw::pci::VendorId);
  b.device_id = hw.PciReadWord(bus, devfn, hw::pci::DeviceId);
  b.subsystem = hw.PciReadDword(bus, devfn, hw::pci::Subsystem);
  return b;
}

BoardIdentity ReadSerialBoardIdentity(hw::HardwarePort& hw, std::uint8_t bus, std::uint8_t devfn, std::uint8_t romid,
                                      std::uint32_t size) {
  BoardIdentity b = ReadBoardIdentity(hw, bus, devfn);
  b.serial = true;
  b.part = romid;
  b.part_known = true;
  b.size = size;
  return b;
}

void SetRecoveryBoard(RecoveryLog log, const BoardIdentity& board) {
  if (log.state.board_known && log.state.board.bus == board.bus && log.state.board.devfn == board.devfn) {
    log.state.board = board;  // the same board, now with its part
    return;
  }
  log.state = {};
  log.state.board_known = true;
  log.state.board = board;
  // A record already in the store (one the replay could not apply) holds
  // bytes no later step may overwrite.
  std::vector<std::uint8_t> old;
  log.state.left = log.store.ReadRecord(RecoveryRecordName(board.bus, board.devfn), old);
}

void ClearRecoveryBoard(RecoveryLog log) { log.state = {}; }

RecoveryRange ReadRange(hw::Window crom, std::uint32_t offset, std::uint32_t length) {
  RecoveryRange r;
  r.offset = offset;
  r.bytes.resize(length);
  crom.ReadBytes(offset, length, r.bytes.data());
  return r;
}

bool OpenRecovery(RecoveryLog log, hw::Window crom, RecoveryStep step, std::vector<RecoveryRange> ranges,
                  std::vector<OwnedRange> owned) {
  if (!log.state.board_known) return true;
  if (log.state.depth > 0) {
    // Covered by the outer step's record, unless that record could not be
    // brought up to date for this step.
    if (log.trouble.store_failed) return MayOpen(log);
    ++log.state.depth;
    return true;
  }
  if (!MayOpen(log)) return false;
  log.state.listed.clear();
  log.state.listed_reach.clear();
  RecoveryRecord& record = log.state.open;
  record = {};
  record.board = log.state.board;
  record.step = step;
  record.ranges = std::move(ranges);
  record.owned = std::move(owned);
  // The bytes outside the ranges, as they read now, name this board.
  const std::uint32_t span = std::min(record.board.size, hw::WindowSize);
  std::vector<std::uint8_t> window(span);
  std::vector<std::uint8_t> read(span, 0);
  for (const RecoveryRange& r : record.ranges) {
    for (std::size_t k = 0; k < r.bytes.size() && r.offset + k < span; ++k) {
      window[r.offset + k] = r.bytes[k];
      read[r.offset + k] = true;
    }
  }
  for (const OwnedRange& o : record.owned) {
    for (std::uint32_t k = o.offset; k < o.offset + o.length && k < span; ++k) read[k] = true;
  }
  for (std::uint32_t k = 0; k < span;) {  // each run of unread bytes in one go, in order
    if (read[k]) {
      ++k;
      continue;
    }
    std::uint32_t end = k;
    while (end < span && !read[end]) ++end;
    crom.ReadBytes(k, end - k, window.data() + k);
    k = end;
  }
  record.fingerprints = WindowFingerprints(record, window.data(), span);
  return WriteOpened(log);
}

bool OpenListingRecovery(RecoveryLog log, hw::Window crom, const std::uint8_t* copy, std::uint32_t length,
                         std::vector<bool> reach) {
  if (!log.state.board_known) return true;
  if (log.state.depth > 0) return OpenRecovery(log, crom, RecoveryStep::ParallelListing, {});  // the outer record's
  if (!MayOpen(log)) return false;
  length = std::min(length, hw::WindowSize);
  log.state.board.size = length;  // what the window shows, whatever the part
  log.state.listed.assign(copy, copy + length);
  log.state.listed_reach = std::move(reach);
  log.state.open = {};
  log.state.open.step = RecoveryStep::ParallelListing;
  ShapeListingRecord(log, 0);
  return WriteOpened(log);
}

void NoteRecoveryPart(RecoveryLog log, std::uint16_t part, bool permuted, std::uint32_t probe_reach) {
  if (!log.state.board_known) return;
  BoardIdentity& board = log.state.board;
  board.part_known = true;
  board.part = part;
  board.permuted = permuted;
  if (!log.state.written) return;
  RecoveryRecord& record = log.state.open;
  if (record.step == RecoveryStep::ParallelListing && !log.state.listed.empty()) {
    // Past the listed copy's end the window is not the part's to prove.
    const std::uint32_t size = config::RomPartSize(log.cfg, part);
    if (size != 0) board.size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(log.state.listed.size()));
    ShapeListingRecord(log, probe_reach);
  } else {
    record.board = board;
  }
  // A failed write leaves the record before it in place (the store replaces a
  // record whole or not at all): it still covers what ran so far, but not
  // what a listing's lock probe would change, so no later step starts.
  if (!log.store.WriteRecord(NameOf(log), EncodeRecoveryRecord(record))) {
    log.trouble.store_failed = true;
    Refuse(log, "could not be written");
  }
}

void CloseRecovery(RecoveryLog log, bool ok) {
  if (!log.state.board_known || log.state.depth == 0) return;
  if (--log.state.depth > 0) return;
  if (!log.state.written) return;
  log.state.written = false;
  if (ok) {
    if (log.store.RemoveRecord(NameOf(log))) return;
    // The bytes are back but their record stays: replayed later it would
    // undo what this run writes next, so nothing more is written.
    log.trouble.store_failed = true;
    Refuse(log, "could not be removed", "nothing more is written");
    log.state.left = true;
    return;
  }
  // The record says the step failed; should that write fail, the record
  // before it (of an interrupted step) stays and is as good.
  log.state.open.failed = true;
  (void)log.store.WriteRecord(NameOf(log), EncodeRecoveryRecord(log.state.open));
  log.state.left = true;
  NoteLeft(log);
}

bool RangesHold(hw::Window crom, const std::vector<RecoveryRange>& ranges) {
  for (const RecoveryRange& r : ranges) {
    const auto n = static_cast<std::uint32_t>(r.bytes.size());
    if (crom.MatchBytes(r.offset, n, r.bytes.data()) != n) return false;
  }
  return true;
}

const char* RecoveryRefusal(RecoveryLog log) {
  auto& t = log.trouble;
  if (!t.refused || t.why[0] == '\0') return nullptr;
  return t.why.data();
}

const char* RecoveryLeftByRun(RecoveryLog log) {
  auto& t = log.trouble;
  if (!t.left_by_run) return nullptr;
  t.left_by_run = false;
  return t.left.data();
}

}  // namespace bbflash::recovery
