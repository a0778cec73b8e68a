// The updater's include graph runs down its layers: every #include of src/
// names a file of the including file's own folder or of a lower layer, no two
// folders include each other, every folder of src/ has its place, and a folder
// lies in one layer only (its subfolders with it).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using LayerList = std::vector<std::vector<std::string>>;

// The folders of src/, lowest layer first. A file may include the files of its
// own folder and of any lower layer; the folders of one layer do not include
// each other. A new folder takes its place here (and in docs/contributing.md).
const LayerList Layers = {
    {"hw", "config", "image"},
    {"record"},
    {"core"},
    {"discovery"},
    {"flash/parallel", "flash/serial"},
    {"replay"},
    {"report", "backup"},
    {"update"},
    {"flow"},
};

// One #include: the including file and the file it names, both relative to src/.
struct Include {
  std::string file;
  std::string header;
};

struct SourceTree {
  std::vector<std::string> files;  // every source file, relative to src/
  std::vector<Include> includes;
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::optional<std::size_t> LayerOf(const LayerList& layers, const std::string& folder) {
  for (std::size_t k = 0; k < layers.size(); ++k) {
    if (std::find(layers[k].begin(), layers[k].end(), folder) != layers[k].end()) return k;
  }
  return std::nullopt;
}

// The folders of `layers` that lie in more than one layer: a folder and the
// folders below it take one layer (flash/parallel and flash/serial share
// one), else the picture of the folders shows arrows running back up into it.
void SpanningFolders(const LayerList& layers, std::set<std::string>& faults) {
  std::map<std::string, std::map<std::size_t, std::string>> spans;  // folder, its layers and a folder of each
  for (std::size_t k = 0; k < layers.size(); ++k) {
    for (const std::string& folder : layers[k]) {
      for (std::string up = folder; !up.empty(); up = FolderOf(up)) spans[up].emplace(k, folder);
    }
  }
  for (const auto& [folder, at] : spans) {
    if (at.size() < 2) continue;
    std::string which;
    for (const auto& [k, f] : at) which += (which.empty() ? "" : ", ") + f + " in layer " + std::to_string(k + 1);
    faults.insert(folder + " spans " + std::to_string(at.size()) + " layers (" + which + ")");
  }
}

// Every way the tree breaks the layers, one line each, sorted.
std::vector<std::string> LayerFaults(const SourceTree& tree, const LayerList& layers) {
  std::set<std::string> faults;
  SpanningFolders(layers, faults);
  std::map<std::string, std::string> unplaced;  // folder, its first file
  for (const std::string& file : tree.files) {
    if (!LayerOf(layers, FolderOf(file))) unplaced.emplace(FolderOf(file), file);
  }
  for (const auto& [folder, file] : unplaced) faults.insert(folder + " (" + file + ") is in no layer");
  std::map<std::pair<std::string, std::string>, const Include*> edges;  // folder to folder, the first include
  for (const Include& inc : tree.includes) {
    const std::string from = FolderOf(inc.file);
    const std::string to = FolderOf(inc.header);
    if (from == to) continue;
    edges.emplace(std::make_pair(from, to), &inc);
    const std::string at = inc.file + " includes \"" + inc.header + "\": ";
    const auto lf = LayerOf(layers, from);
    const auto lt = LayerOf(layers, to);
    if (!lt) {
      faults.insert(at + to + " is in no layer");
    } else if (lf && *lt > *lf) {
      faults.insert(at + from + " is below " + to);
    } else if (lf && *lt == *lf) {
      faults.insert(at + from + " and " + to + " share a layer");
    }
  }
  for (const auto& [edge, inc] : edges) {
    const auto back = edges.find({edge.second, edge.first});
    if (edge.first < edge.second && back != edges.end()) {
      faults.insert(edge.first + " and " + edge.second + " include each other (" + inc->file + ", " +
                    back->second->file + ")");
    }
  }
  return {faults.begin(), faults.end()};
}

// The source files under src and what they include. A quoted name without a
// folder is the including file's neighbour; a name in angle brackets counts
// only when it is a file of src/ (the rest is the standard library).
SourceTree ReadSourceTree(const fs::path& src) {
  static const std::regex include_line(R"(^\s*#\s*include\s*([<"])([^">]+)[">])");
  SourceTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    tree.files.push_back(file);
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include_line)) continue;
      std::string header = m[2].str();
      if (m[1].str() == "<" && !fs::is_regular_file(src / header)) continue;
      if (header.find('/') == std::string::npos) header = FolderOf(file) + "/" + header;
      tree.includes.push_back({file, header});
    }
  }
  std::sort(tree.files.begin(), tree.files.end());
  return tree;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  return text;
}

TEST(IncludeLayers, TheCheckNamesEveryIncludeThatBreaksTheLayers) {
  struct Case {
    const char* what;
    SourceTree tree;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"down, across layers and within a folder",
       {{"flow/main.cpp", "flash/parallel/write.cpp", "flash/parallel/write.h", "hw/window.h"},
        {{"flow/main.cpp", "update/update.h"},
         {"flash/parallel/write.cpp", "flash/parallel/write.h"},
         {"flash/parallel/write.h", "hw/window.h"},
         {"flash/parallel/write.h", "record/log.h"}}},
       {}},
      {"up a layer",
       {{"core/run_state.h"}, {{"core/run_state.h", "discovery/scan.h"}}},
       {"core/run_state.h includes \"discovery/scan.h\": core is below discovery"}},
      {"sideways within a layer",
       {{"flash/parallel/part_id.cpp"}, {{"flash/parallel/part_id.cpp", "flash/serial/serial_steps.h"}}},
       {"flash/parallel/part_id.cpp includes \"flash/serial/serial_steps.h\": flash/parallel and flash/serial share "
        "a layer"}},
      {"two folders include each other",
       {{"report/report.cpp", "backup/board_backup.cpp"},
        {{"report/report.cpp", "backup/board_backup.h"}, {"backup/board_backup.cpp", "report/report.h"}}},
       {"backup and report include each other (backup/board_backup.cpp, report/report.cpp)",
        "backup/board_backup.cpp includes \"report/report.h\": backup and report share a layer",
        "report/report.cpp includes \"backup/board_backup.h\": report and backup share a layer"}},
      {"a new folder, and a file of a parent folder",
       {{"journal/journal.cpp", "journal/journal.h", "update/update.cpp"},
        {{"journal/journal.cpp", "hw/window.h"}, {"update/update.cpp", "recovery/replay.h"}}},
       {"journal (journal/journal.cpp) is in no layer",
        "update/update.cpp includes \"recovery/replay.h\": recovery is in no layer"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LayerFaults(c.tree, Layers), c.faults) << c.what;
  }
}

TEST(IncludeLayers, TheCheckNamesEveryFolderThatSpansTwoLayers) {
  struct Case {
    const char* what;
    LayerList layers;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"one layer each, and two subfolders sharing one", {{"hw"}, {"record"}, {"flash/parallel", "flash/serial"}}, {}},
      {"a folder's subfolders below and above another layer",
       {{"hw"}, {"recovery/record"}, {"core"}, {"recovery/replay"}},
       {"recovery spans 2 layers (recovery/record in layer 2, recovery/replay in layer 4)"}},
      {"a folder in one layer and its subfolder in another",
       {{"hw"}, {"flash"}, {"core", "flash/serial"}},
       {"flash spans 2 layers (flash in layer 2, flash/serial in layer 3)"}},
      {"three layers, two levels deep",
       {{"a/b/c"}, {"a/b/d"}, {"a/e"}},
       {"a spans 3 layers (a/b/c in layer 1, a/b/d in layer 2, a/e in layer 3)",
        "a/b spans 2 layers (a/b/c in layer 1, a/b/d in layer 2)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LayerFaults(SourceTree{}, c.layers), c.faults) << c.what;
  }
}

TEST(IncludeLayers, TheUpdatersIncludesRunDown) {
  const SourceTree tree = ReadSourceTree(fs::path(BBFLASH_SOURCE_DIR) / "src");
  ASSERT_FALSE(tree.includes.empty());
  const std::vector<std::string> faults = LayerFaults(tree, Layers);
  EXPECT_TRUE(faults.empty()) << "src/ breaks its layers:\n" << Lines(faults);
}

TEST(IncludeLayers, EveryLayerFolderHoldsSources) {
  const SourceTree tree = ReadSourceTree(fs::path(BBFLASH_SOURCE_DIR) / "src");
  std::vector<std::string> empty;
  for (const auto& layer : Layers) {
    for (const std::string& folder : layer) {
      const bool held = std::any_of(tree.files.begin(), tree.files.end(),
                                    [&](const std::string& f) { return FolderOf(f) == folder; });
      if (!held) empty.push_back(folder);
    }
  }
  EXPECT_TRUE(empty.empty()) << "folders of the layer list without a source file:\n" << Lines(empty);
}

}  // namespace
