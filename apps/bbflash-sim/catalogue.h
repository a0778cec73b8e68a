#pragma once
// A catalogue: several simulated PCs rehearsed in one command. Every --machine
// names a machine file or a directory of them (a folder of twins that
// --backup wrote is one); the boards are read, checked and named before any of
// them runs.

#include <filesystem>
#include <string>
#include <vector>

#include "sim/machine_config.h"

namespace bbflash::simrun {

struct CatalogueBoard {
  std::filesystem::path file;  // the machine file, as it was named or found in its directory
  // What the board goes by in the table and the report, and the name of its
  // subdirectory under --state DIR: the file's stem, with "-2", "-3", ...
  // after a stem an earlier board already took.
  std::string name;
  sim::MachineConfig config;
};

struct Catalogue {
  std::vector<CatalogueBoard> boards;
  std::vector<std::string> problems;  // one line per file that cannot be a board (nothing runs then)
};

// The machine files `machine_args` name, in order: a file as given, a
// directory as its `*.toml` files in name order (not its subdirectories).
// A directory without any, a path that is neither, and a file named twice
// (the same file by device and inode) are problems.
[[nodiscard]] std::vector<std::filesystem::path> CatalogueFiles(const std::vector<std::string>& machine_args,
                                                                std::vector<std::string>& problems);

// The files read as machine files (sim::LoadMachineFile), named.
[[nodiscard]] Catalogue LoadCatalogue(const std::vector<std::string>& machine_args);

// A name per file, unique: the stem, or stem-2, stem-3, ... after a clash.
[[nodiscard]] std::vector<std::string> BoardNames(const std::vector<std::filesystem::path>& files);

}  // namespace bbflash::simrun
