/*
 * Builds machine files for tests as TOML text from toml++ tables.
 */
#include "support/machine_toml.h"

#include <sstream>

namespace bbflash::testing {

std::string TomlText(const toml::table& table) {
  std::ostringstream text;
  text << toml::toml_formatter{table};
  return text.str() + "\n";
}

std::string MachineToml(toml::table top, const std::vector<toml::table>& adapters) {
  // With no adapters, the adapter key is left out rather than written as an empty array; an
  // adapter key already in top is replaced.
  if (!adapters.empty()) {
    toml::array list;
    for (const toml::table& a : adapters) list.push_back(a);
    top.insert_or_assign("adapter", std::move(list));
  }
  return TomlText(top);
}

toml::table Merged(toml::table base, const toml::table& over) {
  // Top-level keys of over replace those of base; a nested table is replaced whole, not merged.
  for (const auto& [key, value] : over) base.insert_or_assign(key, value);
  return base;
}

}  // namespace bbflash::testing
