/*
 * Parses the built-in configuration once into tables the returned function shares. Each call then
 * scans every entry whose masked ID matches a device ID and collects the register offsets that
 * entry's setup rows touch, plus 0x30.
 */
#include "bbflash/setup_registers.h"

#include <algorithm>
#include <memory>

#include "config/builtin_config.h"
#include "config/config_tables.h"
#include "config/parser.h"

namespace bbflash::linuxapp {
namespace {

constexpr std::uint32_t GateRegister = 0x30;

template <class Rows>
void AddRows(std::vector<std::uint32_t>& out, const Rows& rows, std::size_t n) {
  // Offsets are rounded down to their dword, e.g. 0x52 becomes 0x50. The min keeps a count larger
  // than the row vector from reading past it.
  for (std::size_t i = 0; i < std::min(n, rows.reg_offset.size()); ++i) out.push_back(rows.reg_offset[i] & ~3u);
}

}  // namespace

std::function<std::vector<std::uint32_t>(std::uint16_t)> SetupRegistersOfBuiltinConfig() {
  // The shared_ptr keeps the tables alive for as long as any copy of the returned function exists.
  auto tables = std::make_shared<config::ConfigTables>();
  tables->asic = std::make_unique<config::AsicEntry[]>(config::MaxAsicEntries);
  tables->rom = std::make_unique<config::RomPart[]>(config::MaxRomParts);
  config::ParseConfiguration(config::BuiltinConfigText(), *tables);
  return [tables](std::uint16_t device_id) {
    std::vector<std::uint32_t> regs;
    for (std::size_t i = 0; i < tables->nasic; ++i) {
      const config::AsicEntry& e = tables->asic[i];
      // Several entries can match one ID, so offsets may repeat, and 0x30 is added once per
      // matching entry.
      if ((device_id & e.id_mask) != e.id) continue;
      AddRows(regs, e.init_reg, e.n_init_reg);
      AddRows(regs, e.wr_en, e.n_wr_en);
      AddRows(regs, e.wr_dis, e.n_wr_dis);
      regs.push_back(GateRegister);
    }
    return regs;
  };
}

}  // namespace bbflash::linuxapp
