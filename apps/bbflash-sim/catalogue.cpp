/*
 * Turns --machine arguments into named boards. CatalogueFiles expands each directory into its
 * .toml regular files in sorted order and drops any file already listed. BoardNames gives each
 * file a unique name, and LoadCatalogue parses every file, collecting each failure as a problem
 * instead of stopping.
 */
#include "bbflash-sim/catalogue.h"

#include <algorithm>
#include <set>
#include <utility>

#include "sim/machine_file.h"

namespace bbflash::simrun {

namespace fs = std::filesystem;

std::vector<fs::path> CatalogueFiles(const std::vector<std::string>& machine_args, std::vector<std::string>& problems) {
  std::vector<fs::path> files;
  for (const std::string& arg : machine_args) {
    std::error_code ec;
    // A path that does not exist is not a directory, so it is passed on as a file and the loader
    // reports it.
    if (!fs::is_directory(arg, ec)) {
      files.emplace_back(arg);  // a file, or what LoadMachineFile says is wrong with it
      continue;
    }
    std::vector<fs::path> found;
    // A directory that cannot be opened yields an empty range with `ec` set, which is checked
    // after the loop. An entry whose type cannot be read is skipped under its own `kind` code
    // instead.
    for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
      std::error_code kind;
      if (e.path().extension() == ".toml" && e.is_regular_file(kind)) found.push_back(e.path());
    }
    if (ec) {
      problems.push_back(arg + ": cannot be read as a directory (" + ec.message() + ")");
      continue;
    }
    if (found.empty()) {
      problems.push_back(arg + ": holds no machine file (*.toml)");
      continue;
    }
    // Directory iteration order is unspecified; sorting gives name order.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  // The same board twice would run twice, on two states: name it once.
  std::vector<fs::path> unique;
  for (const fs::path& f : files) {
    // Files are matched by identity, not by spelling. When `equivalent` fails, for example for a
    // missing file, the pair counts as different, so the loader reports the missing file. The
    // first occurrence is kept.
    const auto same = std::find_if(unique.begin(), unique.end(), [&](const fs::path& u) {
      std::error_code ec;
      return fs::equivalent(u, f, ec) && !ec;
    });
    if (same != unique.end()) {
      problems.push_back(f.string() + ": --machine given twice (it is " + same->string() + "); each board runs once");
      continue;
    }
    unique.push_back(f);
  }
  return unique;
}

std::vector<std::string> BoardNames(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const fs::path& f : files) {
    std::string stem = f.stem().string();
    if (stem.empty() || stem == "." || stem == "..") stem = "board";
    std::string name = stem;
    // Example: stems "a", "a", "a" give "a", "a-2", "a-3". A later file whose own stem is "a-2"
    // becomes "a-2-2".
    for (int n = 2; taken.count(name) != 0; ++n) name = stem + "-" + std::to_string(n);
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

Catalogue LoadCatalogue(const std::vector<std::string>& machine_args) {
  Catalogue c;
  const std::vector<fs::path> files = CatalogueFiles(machine_args, c.problems);
  const std::vector<std::string> names = BoardNames(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      // `names` is parallel to `files`. A file that fails to load is skipped, but the boards after
      // it keep the names computed for the full list.
      c.boards.push_back({files[i], names[i], sim::LoadMachineFile(files[i])});
    } catch (const sim::MachineFileError& e) {
      c.problems.emplace_back(e.what());
    }
  }
  return c;
}

}  // namespace bbflash::simrun
