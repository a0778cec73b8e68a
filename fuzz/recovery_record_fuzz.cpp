// Decodes arbitrary bytes as a recovery record, as they are and with the
// checksum a record ends with appended (so that the fuzzer reaches past it).
// Whatever is accepted must be a record the updater could act on safely
// (ranges inside the window, apart from one another, fingerprints for the
// part's span) and must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/record.h"
#include "hw/window.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void Check(const std::vector<std::uint8_t>& bytes) {
  const auto record = bbflash::DecodeRecoveryRecord(bytes);
  if (!record) return;
  std::vector<bool> taken(bbflash::hw::WindowSize, false);
  const auto take = [&](std::uint64_t offset, std::uint64_t n) {
    Require(offset <= bbflash::hw::WindowSize && n <= bbflash::hw::WindowSize - offset);
    for (std::uint64_t k = offset; k < offset + n; ++k) {
      Require(!taken[k]);
      taken[k] = true;
    }
  };
  for (const bbflash::RecoveryRange& r : record->ranges) take(r.offset, r.bytes.size());
  for (const bbflash::OwnedRange& o : record->owned) take(o.offset, o.length);
  Require(bbflash::EncodeRecoveryRecord(*record) == bytes);
  // The replay's check over a window of the decoded span runs in bounds.
  const std::vector<std::uint8_t> window(bbflash::hw::WindowSize, 0xFF);
  const auto prints = bbflash::WindowFingerprints(*record, window.data(), bbflash::hw::WindowSize);
  Require(prints.size() == record->fingerprints.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  Check(bytes);
  std::uint32_t h = 2166136261u;  // the record's FNV-1a
  for (const std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  Check(bytes);
  return 0;
}
