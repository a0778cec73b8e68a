#include "sim/register_block.h"

namespace bbflash::sim {

RegisterBlock::RegisterBlock(const std::map<std::uint32_t, std::uint32_t>& initial) {
  for (const auto& [reg, value] : initial) values_[reg & ~3u] = value;
}

void RegisterBlock::FixBits(std::uint32_t reg, std::uint32_t mask, std::uint32_t bits) {
  fixed_[reg] = {mask, bits & mask};
}

std::uint32_t RegisterBlock::Value(std::uint32_t reg) const {
  const auto v = values_.find(reg);
  std::uint32_t value = v == values_.end() ? 0 : v->second;
  const auto f = fixed_.find(reg);
  if (f != fixed_.end()) value = (value & ~f->second.mask) | f->second.bits;
  return value;
}

void RegisterBlock::Merge(std::uint32_t reg, std::uint32_t lanes, std::uint32_t piece,
                          const RegisterWrite& w) {
  const std::uint32_t old = Value(reg);
  values_[reg] = (old & ~lanes) | (piece & lanes);
  RegisterWrite entry = w;
  entry.result = Value(reg);
  history_[reg].push_back(entry);
}

const std::vector<RegisterWrite>& RegisterBlock::History(std::uint32_t reg) const {
  const auto h = history_.find(reg);
  return h == history_.end() ? none_ : h->second;
}

}  // namespace bbflash::sim
