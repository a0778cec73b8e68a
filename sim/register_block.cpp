/*
 * Stores registers as 32-bit words indexed by byte offset / 4, applies fixed bits again on every
 * change, and opens a register's write history only on its first merge.
 */
#include "sim/register_block.h"

namespace bbflash::sim {

RegisterBlock::RegisterBlock(std::uint32_t size, const std::map<std::uint32_t, std::uint32_t>& initial)
    : values_(size / 4, 0), history_of_(size / 4, 0) {
  for (const auto& [reg, value] : initial) {
    // Initial values past the block are dropped; offsets 0x10-0x13 all land on word 4.
    if (reg / 4 < values_.size()) values_[reg / 4] = value;
  }
}

void RegisterBlock::FixBits(std::uint32_t reg, std::uint32_t mask, std::uint32_t bits) {
  const std::uint32_t i = reg / 4;
  if (i >= values_.size()) return;
  bool found = false;
  for (Fixed& f : fixed_) {
    // Matching the word-aligned offset lets a later FixBits of the same register replace the
    // earlier mask and bits.
    if (f.reg == (reg & ~3u)) {
      f.mask = mask;
      f.bits = bits & mask;
      found = true;
    }
  }
  if (!found) fixed_.push_back({reg & ~3u, mask, bits & mask});
  values_[i] = WithFixedBits(reg & ~3u, values_[i]);
}

std::uint32_t RegisterBlock::NewHistory(std::uint32_t i) {
  histories_.emplace_back();
  // Storing the new size (index + 1) keeps 0 free for "no history".
  history_of_[i] = static_cast<std::uint32_t>(histories_.size());
  return history_of_[i];
}

const std::vector<RegisterWrite>& RegisterBlock::History(std::uint32_t reg) const {
  const std::uint32_t i = reg / 4;
  if (i >= history_of_.size() || history_of_[i] == 0) return none_;
  return histories_[history_of_[i] - 1];
}

}  // namespace bbflash::sim
