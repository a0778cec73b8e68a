#pragma once
// A JEDEC page-write part with software data protection (AT29C/LV, SST 29EE/29LE,
// W29EE): bytes are loaded into a page latch and programmed together in one
// write cycle; the page's old contents are replaced.

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/flash_part.h"
#include "sim/jedec_sequence.h"

namespace bbflash::sim {

class ParallelPageFlash final : public ParallelFlash {
 public:
  enum class Mode {
    Reading,     // the array (the command decoder may be part-way through a command)
    ProductId,   // reads return the maker / device code
    PageLoad,    // bytes go into the page latch while each comes within the window
    WriteCycle,  // programming a page or erasing the part; reads poll
  };
  enum class CycleKind { Program, Erase };

  ParallelPageFlash(const PartSpec& spec, VirtualClock& clock, FlashFaults faults,
                    bool protected_at_start);

  std::uint8_t Read(std::uint32_t addr) override;
  void Write(std::uint32_t addr, std::uint8_t value) override;
  void Settle() override;
  void LosePower() override;
  [[nodiscard]] bool Erasing() const override { return mode_ == Mode::WriteCycle && cycle_ == CycleKind::Erase && busy_until_ != Never && clock_.now() < busy_until_; }

  [[nodiscard]] Mode mode() const { return mode_; }
  [[nodiscard]] bool protection_on() const { return protection_; }
  [[nodiscard]] std::optional<bool> switchable_protection() const override { return protection_; }
  void set_switchable_protection(bool on) override { protection_ = on && !faults_.unprotectable; }
  [[nodiscard]] Nanos busy_until() const { return busy_until_; }

  // What an unloaded byte of a programmed page becomes: 0xFF on parts that
  // erase the page first, otherwise garbage that never equals the old byte.
  [[nodiscard]] std::uint8_t UnloadedByte(std::uint32_t offset, std::uint8_t old) const;

 private:
  [[nodiscard]] Nanos LoadWindow() const;
  [[nodiscard]] Nanos CycleTime() const;
  void OpenLoad(Nanos at);
  void LoadByte(std::uint32_t addr, std::uint8_t value);
  void EndLoad(Nanos at);  // starts the write cycle (or returns to reading when nothing was loaded)
  void StartCycle(CycleKind kind, Nanos at, std::uint8_t poll_byte);
  void FinishCycle();
  [[nodiscard]] std::uint8_t PollValue();
  [[nodiscard]] std::uint8_t NewByte(std::uint32_t i) const;  // final value of page byte i
  void SetMode(Mode mode) {
    mode_ = mode;
    reads_array_ = mode == Mode::Reading;
  }

  JedecSequence seq_;
  Mode mode_ = Mode::Reading;
  bool protection_;

  // Page latch.
  bool page_latched_ = false;
  std::uint32_t page_base_ = 0;
  std::vector<std::uint8_t> latch_;
  std::vector<std::uint8_t> loaded_;  // 1 where the latch holds a loaded byte
  std::uint32_t loaded_count_ = 0;
  Nanos last_load_ = 0;  // time of the command or of the last byte loaded
  std::uint8_t last_byte_ = 0xFF;

  // Write cycle.
  CycleKind cycle_ = CycleKind::Program;
  Nanos cycle_start_ = 0;
  Nanos busy_until_ = 0;
  std::uint8_t poll_byte_ = 0xFF;
  bool toggle_ = false;
  std::uint64_t cycle_number_ = 0;  // seeds the garbage of unloaded bytes
};

}  // namespace bbflash::sim
