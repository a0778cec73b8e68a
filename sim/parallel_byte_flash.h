#pragma once
// A JEDEC byte-program part with chip erase (Am29F, SST39, MX29F, AT49, V29C51,
// Pm39LV/Pm29LV, A29001): each byte is programmed by its own command and can
// only clear bits; a chip erase sets every unprotected byte to 0xFF.

#include <cstdint>

#include "sim/flash_part.h"
#include "sim/jedec_sequence.h"

namespace bbflash::sim {

class ParallelByteFlash final : public ParallelFlash {
 public:
  enum class Mode {
    Reading,       // the array (the command decoder may be part-way through a command)
    ProductId,     // reads return the maker / device code
    ProgramSetup,  // after AA/55/A0: the next write programs one byte
    Busy,          // programming a byte or erasing the part; reads return status
  };
  enum class BusyKind { Program, Erase };

  // protect_all: every sector protected (a chip erase changes nothing);
  // faults.protected_sectors marks single ranges.
  ParallelByteFlash(const PartSpec& spec, VirtualClock& clock, FlashFaults faults,
                    bool protect_all);

  std::uint8_t Read(std::uint32_t addr) override;
  void Write(std::uint32_t addr, std::uint8_t value) override;
  void Settle() override;
  void LosePower() override;
  [[nodiscard]] bool Erasing() const override { return mode_ == Mode::Busy && busy_ == BusyKind::Erase && busy_until_ != Never && clock_.now() < busy_until_; }

  [[nodiscard]] Mode mode() const { return mode_; }
  [[nodiscard]] Nanos busy_until() const { return busy_until_; }
  [[nodiscard]] bool IsProtected(std::uint32_t offset) const;

 private:
  void StartBusy(BusyKind kind, std::uint32_t addr, std::uint8_t data);
  void EraseUpTo(std::uint32_t end);  // erases the unprotected bytes below end
  // Reads in program setup answer the array too, and change nothing.
  void SetMode(Mode mode) {
    mode_ = mode;
    reads_array_ = mode == Mode::Reading || mode == Mode::ProgramSetup;
  }

  // How long a part takes to drop a program into a protected sector.
  static constexpr Nanos ProtectedProgramTime = 2 * Us;

  JedecSequence seq_;
  bool protect_all_;
  Mode mode_ = Mode::Reading;
  BusyKind busy_ = BusyKind::Program;
  std::uint32_t target_ = 0;
  std::uint8_t data_ = 0xFF;
  Nanos busy_start_ = 0;
  Nanos busy_until_ = 0;
  bool toggle_ = false;
  bool program_dropped_ = false;  // the program targets a protected sector
};

}  // namespace bbflash::sim
