#pragma once
// The JEDEC software command cycles parallel parts decode: AA at 0x5555, 55 at
// 0x2AAA, then a command byte at 0x5555 (the six-cycle commands repeat the
// unlock after 0x80). A part compares only the address bits of its unlock mask.

#include <cstdint>

namespace bbflash::sim {

namespace jedec {
inline constexpr std::uint32_t UnlockAddr1 = 0x5555;
inline constexpr std::uint32_t UnlockAddr2 = 0x2AAA;
inline constexpr std::uint8_t Unlock1 = 0xAA;
inline constexpr std::uint8_t Unlock2 = 0x55;
inline constexpr std::uint8_t Program = 0xA0;
inline constexpr std::uint8_t Setup = 0x80;
inline constexpr std::uint8_t ChipErase = 0x10;
inline constexpr std::uint8_t ProtectOff = 0x20;
inline constexpr std::uint8_t ProductId = 0x90;
inline constexpr std::uint8_t Reset = 0xF0;
}  // namespace jedec

// What one write meant to the command decoder.
enum class JedecCommand {
  Pending,     // a cycle of a command that is not complete yet
  Plain,       // not a command cycle (a data write, or the cycle that broke a sequence)
  Program,     // AA/55/A0
  ProductId,   // AA/55/90
  Reset,       // AA/55/F0
  LoneReset,   // F0 alone (a data byte to a page-write part with protection off)
  ChipErase,   // AA/55/80/AA/55/10
  ProtectOff,  // AA/55/80/AA/55/20
};

// Where the decoder stands in a command.
enum class JedecStep { Idle, Unlock1, Unlock2, Setup, SetupUnlock1, SetupUnlock2 };

class JedecSequence {
 public:
  explicit JedecSequence(std::uint16_t unlock_mask) : mask_(unlock_mask) {}

  // Takes one write cycle. A cycle that does not fit returns the decoder to
  // idle and is then taken as the first cycle of a new command (AA at 0x5555,
  // F0) or reported Plain.
  [[nodiscard]] JedecCommand Take(std::uint32_t addr, std::uint8_t value);
  void Clear() { step_ = JedecStep::Idle; }
  [[nodiscard]] JedecStep step() const { return step_; }

 private:
  [[nodiscard]] bool At(std::uint32_t addr, std::uint32_t unlock_addr) const {
    return (addr & mask_) == (unlock_addr & mask_);
  }
  [[nodiscard]] JedecCommand TakeIdle(std::uint32_t addr, std::uint8_t value);

  std::uint16_t mask_;
  JedecStep step_ = JedecStep::Idle;
};

}  // namespace bbflash::sim
