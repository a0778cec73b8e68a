#pragma once
// --state DIR: each adapter's flash array kept between runs, one file per
// adapter (DIR/adapter0.bin, ...), the part's own array in its own address
// order, as a device programmer would read it; beside it, for a part whose
// protection commands switch, DIR/adapter0.protection ("on" or "off"; a state
// directory without it, as older versions wrote, keeps the machine's setting);
// and the machine's record store,
// one file per record (DIR/records/NAME.rec). Without --state the records
// live for the run only.

#include <filesystem>
#include <optional>
#include <string>

#include "sim/machine.h"

namespace bbflash::simrun {

[[nodiscard]] std::filesystem::path StateFile(const std::filesystem::path& dir, std::size_t adapter);
[[nodiscard]] std::filesystem::path RecordsDir(const std::filesystem::path& dir);
[[nodiscard]] std::filesystem::path ProtectionFile(const std::filesystem::path& dir, std::size_t adapter);

// Loads the arrays whose files exist; an error text when a file cannot be read
// or does not have the part's size.
[[nodiscard]] std::optional<std::string> LoadState(sim::Machine& machine, const std::filesystem::path& dir);

// Saves every fitted part's array (creating DIR); an error text on failure.
[[nodiscard]] std::optional<std::string> SaveState(sim::Machine& machine, const std::filesystem::path& dir);

}  // namespace bbflash::simrun
