/*
 * Turns a recovery record into bytes for the record store and back, and names the store entry by
 * bus and devfn. The encoding starts with the magic bytes. Next come the board fields at fixed
 * widths, least significant byte first, then the step and a range count. Each range follows as
 * offset, length and bytes, and a checksum over everything before it closes the record. Decoding
 * checks the magic and the checksum before it reads any field, and it rejects a record whose
 * ranges do not end exactly at the checksum.
 */
#include "core/recovery_record.h"

#include <cstdio>

namespace bbflash {
namespace {

constexpr std::uint8_t Magic[4] = {'B', 'B', 'R', '1'};
constexpr const char* NamePrefix = "bbflash-recovery-";

// Appends the low `bytes` bytes of v, least significant first: Put(out, 0x1234, 2) appends 0x34
// and then 0x12.
void Put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A reader that fails once it runs past the end.
struct Reader {
  const std::vector<std::uint8_t>& in;
  std::size_t at = 0;
  bool ok = true;
  // On overrun, at does not advance, so every later Get fails the same way and returns 0; a caller
  // can read a run of fields and check ok once.
  std::uint32_t Get(int bytes) {
    if (in.size() - at < static_cast<std::size_t>(bytes) || at > in.size()) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t{in[at++]} << (8 * i);
    return v;
  }
};

std::uint32_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

std::string RecoveryRecordName(std::uint8_t bus, std::uint8_t devfn) {
  char text[40];
  std::snprintf(text, sizeof text, "%s%02x-%02x", NamePrefix, bus, devfn);
  return text;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseRecoveryRecordName(const std::string& name) {
  unsigned bus = 0;
  unsigned devfn = 0;
  char tail = 0;
  const std::string prefix = NamePrefix;
  // A record name is the prefix plus exactly five characters, the form "%02x-%02x" produces, e.g.
  // the prefix plus "1a-08" for bus 0x1a, devfn 8.
  if (name.size() != prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // The trailing %c is filled only by text after the second number, so requiring exactly two
  // conversions rejects such names.
  if (std::sscanf(name.c_str() + prefix.size(), "%2x-%2x%c", &bus, &devfn, &tail) != 2) return std::nullopt;
  return std::make_pair(static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(devfn));
}

std::vector<std::uint8_t> EncodeRecoveryRecord(const RecoveryRecord& r) {
  std::vector<std::uint8_t> out(std::begin(Magic), std::end(Magic));
  const BoardIdentity& b = r.board;
  Put(out, b.bus, 1);
  Put(out, b.devfn, 1);
  Put(out, b.vendor_id, 2);
  Put(out, b.device_id, 2);
  Put(out, b.subsystem, 4);
  Put(out, b.serial ? 1 : 0, 1);
  Put(out, b.part, 2);
  Put(out, b.permuted ? 1 : 0, 1);
  Put(out, static_cast<std::uint8_t>(r.step), 1);
  Put(out, static_cast<std::uint32_t>(r.ranges.size()), 4);
  for (const RecoveryRange& range : r.ranges) {
    Put(out, range.offset, 4);
    Put(out, static_cast<std::uint32_t>(range.bytes.size()), 4);
    out.insert(out.end(), range.bytes.begin(), range.bytes.end());
  }
  // The checksum goes last and covers the magic, every field and every range, so the decoder finds
  // it at size - 4.
  Put(out, Checksum(out.data(), out.size()), 4);
  return out;
}

std::optional<RecoveryRecord> DecodeRecoveryRecord(const std::vector<std::uint8_t>& bytes) {
  // Too short to hold even the magic and the checksum.
  if (bytes.size() < sizeof Magic + 4) return std::nullopt;
  for (std::size_t i = 0; i < sizeof Magic; ++i) {
    if (bytes[i] != Magic[i]) return std::nullopt;
  }
  const std::size_t body = bytes.size() - 4;
  Reader tail{bytes, body};
  if (tail.Get(4) != Checksum(bytes.data(), body)) return std::nullopt;

  Reader in{bytes, sizeof Magic};
  RecoveryRecord r;
  r.board.bus = static_cast<std::uint8_t>(in.Get(1));
  r.board.devfn = static_cast<std::uint8_t>(in.Get(1));
  r.board.vendor_id = static_cast<std::uint16_t>(in.Get(2));
  r.board.device_id = static_cast<std::uint16_t>(in.Get(2));
  r.board.subsystem = in.Get(4);
  r.board.serial = in.Get(1) != 0;
  r.board.part = static_cast<std::uint16_t>(in.Get(2));
  r.board.permuted = in.Get(1) != 0;
  r.step = static_cast<RecoveryStep>(in.Get(1));
  const std::uint32_t n = in.Get(4);
  for (std::uint32_t k = 0; k < n && in.ok; ++k) {
    RecoveryRange range;
    range.offset = in.Get(4);
    const std::uint32_t len = in.Get(4);
    // A length that reaches past the checksum is refused before anything is copied, so the assign
    // below stays inside the vector.
    if (!in.ok || len > body - in.at) return std::nullopt;
    range.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(in.at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(in.at + len));
    in.at += len;
    r.ranges.push_back(std::move(range));
  }
  // Bytes left between the last range and the checksum mean the record is not whole.
  if (!in.ok || in.at != body) return std::nullopt;
  return r;
}

}  // namespace bbflash
