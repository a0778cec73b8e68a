#pragma once
// What every simulated flash part has: its array, its counters and its faults.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/part_catalogue.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

struct StuckBits {
  std::uint32_t offset = 0;  // in the part's own address order
  std::uint8_t mask = 0;     // these bits never change
};

// A range of a byte-program part that its chip erase leaves alone.
struct SectorRange {
  std::uint32_t offset = 0;  // in the part's own address order
  std::uint32_t size = 0;
};

struct FlashFaults {
  bool hang = false;  // a program or erase never finishes
  std::vector<StuckBits> stuck;
  std::optional<Nanos> byte_load_window;  // shorter byte-load window (page-write parts)
  // A part slower (or quicker) than the catalogue's typical figure, as a part
  // near its data sheet's maximum is: its chip erase, and its program (a byte,
  // a page's write cycle, a serial page's fixed part).
  std::optional<Nanos> erase_time;
  std::optional<Nanos> program_time;
  bool unprotectable = false;  // protection never turns on / pages taken without write enable
  bool wel_stuck = false;      // serial: the write-enable latch never clears
  // Byte-program parts: the sectors the machine marks protected (a chip erase
  // skips them). Not a fault as such, but set per part like the faults.
  std::vector<SectorRange> protected_sectors;
};

struct FlashCounters {
  std::uint64_t bytes_programmed = 0;
  std::uint64_t pages_programmed = 0;
  std::uint64_t erases = 0;
  std::uint64_t commands_ignored = 0;
};

class FlashPart {
 public:
  FlashPart(const PartSpec& spec, VirtualClock& clock, FlashFaults faults)
      : spec_(spec), clock_(clock), faults_(std::move(faults)), array_(spec.size, 0xFF) {}
  virtual ~FlashPart() = default;
  FlashPart(const FlashPart&) = delete;
  FlashPart& operator=(const FlashPart&) = delete;

  [[nodiscard]] const PartSpec& spec() const { return spec_; }
  // The part's own array, in its own address order (as a device programmer reads it).
  [[nodiscard]] std::vector<std::uint8_t>& array() { return array_; }
  [[nodiscard]] const std::vector<std::uint8_t>& array() const { return array_; }
  [[nodiscard]] const FlashCounters& counters() const { return counters_; }

  // Protection that commands switch and that survives a power loss, like the
  // array (a page-write part's software data protection); nullopt for parts
  // whose protection is fixed by the machine.
  [[nodiscard]] virtual std::optional<bool> switchable_protection() const { return std::nullopt; }
  virtual void set_switchable_protection(bool on) { (void)on; }

  // An erase is under way at clock().now(): a power loss now would leave the
  // cells it covers indeterminate (for a picture of the run; changes nothing).
  [[nodiscard]] virtual bool Erasing() const { return false; }

  // Brings the array up to date with the virtual clock (lazy busy handling).
  virtual void Settle() = 0;
  // The power went at clock().now(): keep what the interrupted operation had done.
  virtual void LosePower() = 0;

 protected:
  // The part's erase and program times: the machine's, else the catalogue's.
  [[nodiscard]] Nanos EraseTime() const { return faults_.erase_time.value_or(spec_.erase_time); }
  [[nodiscard]] Nanos ProgramTime() const { return faults_.program_time.value_or(spec_.program_time); }

  const PartSpec& spec_;
  VirtualClock& clock_;
  FlashFaults faults_;
  std::vector<std::uint8_t> array_;
  FlashCounters counters_;

  // What a cell of an area whose erase was cut short holds: a deterministic mix
  // of erased and old bits (an erase does not sweep the part in address order,
  // so every cell of the area is affected from the first microsecond).
  [[nodiscard]] static std::uint8_t CutEraseCell(std::uint32_t offset, std::uint8_t old) {
    std::uint64_t x = (std::uint64_t{offset} + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(old | static_cast<std::uint8_t>(x) | 0x01);
  }

  // Stores one cell of the array; bits a fault holds stuck keep their value.
  void StoreCell(std::uint32_t offset, std::uint8_t value) {
    std::uint8_t keep = 0;
    for (const StuckBits& s : faults_.stuck) {
      if (s.offset == offset) keep |= s.mask;
    }
    std::uint8_t& cell = array_[offset];
    cell = static_cast<std::uint8_t>((value & ~keep) | (cell & keep));
  }
};

// A JEDEC parallel part on the adapter's ROM lines (addresses and data as the
// part's own pins see them).
class ParallelFlash : public FlashPart {
 public:
  using FlashPart::FlashPart;
  virtual std::uint8_t Read(std::uint32_t addr) = 0;
  virtual void Write(std::uint32_t addr, std::uint8_t value) = 0;
  // True while a read answers the array cell at its address and changes
  // nothing, now or as time goes on (read mode, no operation under way):
  // Read(addr) is then array()[addr & (size - 1)], and a bus may take that
  // itself.
  [[nodiscard]] bool reads_array() const { return reads_array_; }

 protected:
  bool reads_array_ = false;  // a kind of part that never says so is always asked
};

// protected_at_start: software data protection on (page parts); for byte parts,
// every sector protected (a chip erase changes nothing), on top of
// faults.protected_sectors. Byte parts have no protection that commands switch.
[[nodiscard]] std::unique_ptr<ParallelFlash> MakeParallelFlash(const PartSpec& spec,
                                                               VirtualClock& clock,
                                                               FlashFaults faults,
                                                               bool protected_at_start);

}  // namespace bbflash::sim
