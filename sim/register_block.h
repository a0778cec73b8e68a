#pragma once
// The adapter's block of 32-bit registers: plain storage with read-only bits
// where the machine fixes them, and every write kept for tests to inspect.

#include <cstdint>
#include <map>
#include <vector>

#include "sim/virtual_clock.h"

namespace bbflash::sim {

struct RegisterWrite {
  Nanos at = 0;               // virtual time of the access
  std::uint32_t offset = 0;   // byte offset the access was made at
  unsigned width = 4;         // 1, 2 or 4 bytes
  std::uint32_t value = 0;    // as the program wrote it (low `width` bytes)
  std::uint32_t result = 0;   // the whole register afterwards
};

class RegisterBlock {
 public:
  // `size` bytes of registers; `initial` values of registers inside them.
  RegisterBlock(std::uint32_t size, const std::map<std::uint32_t, std::uint32_t>& initial);

  // Bits in `mask` of register `reg` always read as in `bits`; writes leave them.
  void FixBits(std::uint32_t reg, std::uint32_t mask, std::uint32_t bits);

  // Registers outside the block read 0.
  [[nodiscard]] std::uint32_t Value(std::uint32_t reg) const {
    const std::uint32_t i = reg / 4;
    return i < values_.size() ? values_[i] : 0;
  }
  // Merges the bytes of one piece of an access (see word_access.h) and records it.
  void Merge(std::uint32_t reg, std::uint32_t lanes, std::uint32_t piece, const RegisterWrite& w) {
    const std::uint32_t i = reg / 4;
    if (i >= values_.size()) return;
    const std::uint32_t value = WithFixedBits(reg & ~3u, (values_[i] & ~lanes) | (piece & lanes));
    values_[i] = value;
    const std::uint32_t h = history_of_[i] != 0 ? history_of_[i] : NewHistory(i);
    histories_[h - 1].emplace_back(w).result = value;
  }
  [[nodiscard]] const std::vector<RegisterWrite>& History(std::uint32_t reg) const;

 private:
  struct Fixed {
    std::uint32_t reg = 0;
    std::uint32_t mask = 0;
    std::uint32_t bits = 0;
  };
  [[nodiscard]] std::uint32_t WithFixedBits(std::uint32_t reg, std::uint32_t value) const {
    for (const Fixed& f : fixed_) {
      if (f.reg == reg) value = (value & ~f.mask) | f.bits;
    }
    return value;
  }
  // Opens the history of register index i: its number in history_of_.
  std::uint32_t NewHistory(std::uint32_t i);

  std::vector<std::uint32_t> values_;        // one per register, fixed bits applied
  std::vector<Fixed> fixed_;
  std::vector<std::uint32_t> history_of_;    // per register: 1 + index into histories_, 0 for none
  std::vector<std::vector<RegisterWrite>> histories_;
  std::vector<RegisterWrite> none_;
};

}  // namespace bbflash::sim
