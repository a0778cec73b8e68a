#pragma once
// Machine files for tests, built as data: a toml::table printed by toml++'s
// TOML formatter, so that a value from outside (a temporary file's path, a
// name a routine made up) is one string value whatever characters it holds.
//
//   MachineToml(top, adapters)  a machine: the keys of `top` and one
//                               [[adapter]] per table of `adapters`.
//   Merged(base, over)          `base` with every key of `over` set over it.
//   TomlText(table)             any table as TOML text.

#include <string>
#include <vector>

#include <toml++/toml.h>

namespace bbflash::testing {

[[nodiscard]] std::string TomlText(const toml::table& table);
[[nodiscard]] std::string MachineToml(toml::table top, const std::vector<toml::table>& adapters);
[[nodiscard]] toml::table Merged(toml::table base, const toml::table& over);

}  // namespace bbflash::testing
