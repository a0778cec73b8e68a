/*
 * Serializes recovery records to a little-endian byte format and back, and computes the per-block
 * fingerprints that tie a record to a board's window. EncodeRecoveryRecord writes magic, board
 * identity, step, failed flag, ranges, owned ranges and fingerprints, then an FNV-1a checksum of
 * all of it. DecodeRecoveryRecord checks size, magic and checksum before parsing. It rejects
 * unknown steps or flags, ranges that leave the window or overlap, a fingerprint count that does
 * not match the board's span, and leftover bytes.
 */
#include "record/record.h"

#include <algorithm>

#include "hw/window.h"

namespace bbflash {
namespace {

constexpr std::uint8_t Magic[4] = {'B', 'B', 'R', '2'};
// Caps both the range count and the owned-range count a decoded record may claim.
constexpr std::uint32_t MaxRanges = 1024;

// Lowest byte first: Put(out, 0x1234, 2) appends 0x34 then 0x12.
void Put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A reader that fails once it runs past the end.
struct Reader {
  const std::vector<std::uint8_t>& in;
  std::size_t end;
  std::size_t at = 0;
  bool ok = true;
  // Once a read would run past end, ok turns false and never back, so one check after a run of
  // reads catches any failure; the at > end test keeps end - at from wrapping.
  std::uint64_t Get(int bytes) {
    if (at > end || end - at < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[at++]} << (8 * i);
    return v;
  }
};

std::uint32_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}


// The fingerprinted length of a record: the part's bytes the window shows.
std::uint32_t Span(const BoardIdentity& b) { return std::min(b.size, hw::WindowSize); }

}  // namespace

// Only ByteModeErase and SerialErase.
bool StepOnlyErasesAndReprograms(RecoveryStep step) {
  return step == RecoveryStep::ByteModeErase || step == RecoveryStep::SerialErase;
}

std::vector<std::uint64_t> WindowFingerprints(const RecoveryRecord& r, const std::uint8_t* window,
                                              std::uint32_t length) {
  const std::uint32_t span = std::min(Span(r.board), length);
  std::vector<std::uint8_t> skip(span, 0);  // bytes, not bits: tested once per byte below
  const auto mark = [&](std::uint32_t offset, std::size_t n) {
    // Parts of ranges past span are ignored, so skip is never indexed beyond its size.
    for (std::size_t k = 0; k < n && offset + k < span; ++k) skip[offset + k] = 1;
  };
  for (const RecoveryRange& range : r.ranges) mark(range.offset, range.bytes.size());
  for (const OwnedRange& o : r.owned) mark(o.offset, o.length);
  std::vector<std::uint64_t> prints;
  // One fingerprint per 4 KB block, the last possibly short: a span of 0x12800 gives 19; a span of
  // 0 gives none.
  for (std::uint32_t b = 0; b < span; b += FingerprintBlock) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (std::uint32_t k = b; k < std::min(span, b + FingerprintBlock); ++k) {
      if (skip[k]) continue;
      h = (h ^ window[k]) * 1099511628211ull;
      // Mixing in the low offset byte makes the same bytes at other places within a block hash
      // differently; a block wholly inside ranges keeps the initial value.
      h = (h ^ (k & 0xFF)) * 1099511628211ull;  // where the byte is counts too
    }
    prints.push_back(h);
  }
  return prints;
}

std::vector<std::uint8_t> EncodeRecoveryRecord(const RecoveryRecord& r) {
  std::vector<std::uint8_t> out(std::begin(Magic), std::end(Magic));
  const BoardIdentity& b = r.board;
  Put(out, b.bus, 1);
  Put(out, b.devfn, 1);
  Put(out, b.vendor_id, 2);
  Put(out, b.device_id, 2);
  Put(out, b.subsystem, 4);
  // Flag bits are 1 for serial, 2 for part_known and 4 for permuted; decoding rejects any other
  // bit.
  Put(out, (b.serial ? 1u : 0u) | (b.part_known ? 2u : 0u) | (b.permuted ? 4u : 0u), 1);
  Put(out, b.part, 2);
  Put(out, b.size, 4);
  Put(out, static_cast<std::uint8_t>(r.step), 1);
  Put(out, r.failed ? 1 : 0, 1);
  Put(out, static_cast<std::uint32_t>(r.ranges.size()), 4);
  for (const RecoveryRange& range : r.ranges) {
    Put(out, range.offset, 4);
    Put(out, static_cast<std::uint32_t>(range.bytes.size()), 4);
    out.insert(out.end(), range.bytes.begin(), range.bytes.end());
  }
  Put(out, static_cast<std::uint32_t>(r.owned.size()), 4);
  for (const OwnedRange& o : r.owned) {
    Put(out, o.offset, 4);
    Put(out, o.length, 4);
  }
  Put(out, static_cast<std::uint32_t>(r.fingerprints.size()), 4);
  for (const std::uint64_t f : r.fingerprints) Put(out, f, 8);
  Put(out, Checksum(out.data(), out.size()), 4);
  return out;
}

std::optional<RecoveryRecord> DecodeRecoveryRecord(const std::vector<std::uint8_t>& bytes) {
  // A record must hold at least the magic and the checksum, and no more than
  // MaxRecoveryRecordBytes.
  if (bytes.size() < sizeof Magic + 4 || bytes.size() > MaxRecoveryRecordBytes) return std::nullopt;
  if (!std::equal(std::begin(Magic), std::end(Magic), bytes.begin())) return std::nullopt;
  const std::size_t body = bytes.size() - 4;
  Reader tail{bytes, bytes.size(), body};
  if (tail.Get(4) != Checksum(bytes.data(), body)) return std::nullopt;

  // Body reads stop where the checksum starts, so a field running into it fails.
  Reader in{bytes, body, sizeof Magic};
  RecoveryRecord r;
  r.board.bus = static_cast<std::uint8_t>(in.Get(1));
  r.board.devfn = static_cast<std::uint8_t>(in.Get(1));
  r.board.vendor_id = static_cast<std::uint16_t>(in.Get(2));
  r.board.device_id = static_cast<std::uint16_t>(in.Get(2));
  r.board.subsystem = static_cast<std::uint32_t>(in.Get(4));
  const auto flags = static_cast<std::uint32_t>(in.Get(1));
  r.board.serial = (flags & 1) != 0;
  r.board.part_known = (flags & 2) != 0;
  r.board.permuted = (flags & 4) != 0;
  r.board.part = static_cast<std::uint16_t>(in.Get(2));
  r.board.size = static_cast<std::uint32_t>(in.Get(4));
  const auto step = static_cast<std::uint32_t>(in.Get(1));
  if (step < static_cast<std::uint32_t>(RecoveryStep::ByteModeErase) ||
      step > static_cast<std::uint32_t>(RecoveryStep::Restore) || (flags & ~7u) != 0) {
    return std::nullopt;
  }
  r.step = static_cast<RecoveryStep>(step);
  const auto failed = in.Get(1);
  if (failed > 1) return std::nullopt;
  r.failed = failed == 1;

  // Every byte of the window is in at most one range, owned or recorded.
  std::vector<std::uint8_t> taken(hw::WindowSize, 0);
  // 64-bit arithmetic keeps offset + n from wrapping. A byte claimed twice, by recorded or owned
  // ranges alike, rejects the record.
  const auto take = [&](std::uint64_t offset, std::uint64_t n) {
    if (offset > hw::WindowSize || n > hw::WindowSize - offset) return false;
    for (std::uint64_t k = offset; k < offset + n; ++k) {
      if (taken[k] != 0) return false;
      taken[k] = 1;
    }
    return true;
  };
  const auto nranges = in.Get(4);
  if (!in.ok || nranges > MaxRanges) return std::nullopt;
  for (std::uint64_t k = 0; k < nranges; ++k) {
    RecoveryRange range;
    range.offset = static_cast<std::uint32_t>(in.Get(4));
    const auto len = in.Get(4);
    // len is checked against the body bytes left before the copy, so an oversized length fails
    // here.
    if (!in.ok || len > body - in.at || !take(range.offset, len)) return std::nullopt;
    range.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(in.at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(in.at + len));
    in.at += len;
    r.ranges.push_back(std::move(range));
  }
  const auto nowned = in.Get(4);
  if (!in.ok || nowned > MaxRanges) return std::nullopt;
  for (std::uint64_t k = 0; k < nowned; ++k) {
    OwnedRange o;
    o.offset = static_cast<std::uint32_t>(in.Get(4));
    o.length = static_cast<std::uint32_t>(in.Get(4));
    if (!in.ok || !take(o.offset, o.length)) return std::nullopt;
    r.owned.push_back(o);
  }
  const auto nprints = in.Get(4);
  const std::uint32_t span = Span(r.board);
  // The count must be the span in blocks, rounded up: a span of 0x18000 needs 24.
  if (!in.ok || nprints != (span + FingerprintBlock - 1) / FingerprintBlock) return std::nullopt;
  for (std::uint64_t k = 0; k < nprints; ++k) r.fingerprints.push_back(in.Get(8));
  // Every body byte must be consumed; any left before the checksum rejects the record.
  if (!in.ok || in.at != body) return std::nullopt;
  return r;
}

}  // namespace bbflash
