#include "bbflash-sim/state_dir.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "sim/display_adapter.h"

namespace bbflash::simrun {

std::filesystem::path StateFile(const std::filesystem::path& dir, std::size_t adapter) {
  return dir / ("adapter" + std::to_string(adapter) + ".bin");
}

std::filesystem::path RecordsDir(const std::filesystem::path& dir) { return dir / "records"; }

std::filesystem::path ProtectionFile(const std::filesystem::path& dir, std::size_t adapter) {
  return dir / ("adapter" + std::to_string(adapter) + ".protection");
}

namespace {

constexpr const char* RecordSuffix = ".rec";

std::optional<std::string> LoadRecords(sim::Machine& machine, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path records = RecordsDir(dir);
  if (!std::filesystem::is_directory(records, ec)) return std::nullopt;
  for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
    if (e.path().extension() != RecordSuffix) continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) return e.path().string() + ": cannot read";
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    machine.records()[e.path().stem().string()] = std::vector<std::uint8_t>(text.begin(), text.end());
  }
  if (ec) return records.string() + ": " + ec.message();
  return std::nullopt;
}

// The records directory holds exactly the machine's records afterwards.
std::optional<std::string> SaveRecords(sim::Machine& machine, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path records = RecordsDir(dir);
  if (std::filesystem::is_directory(records, ec)) {
    for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
      if (e.path().extension() == RecordSuffix && machine.records().count(e.path().stem().string()) == 0) {
        std::filesystem::remove(e.path(), ec);
      }
    }
  }
  if (machine.records().empty()) return std::nullopt;
  std::filesystem::create_directories(records, ec);
  if (ec) return records.string() + ": " + ec.message();
  for (const auto& [name, bytes] : machine.records()) {
    const std::filesystem::path file = records / (name + RecordSuffix);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return file.string() + ": cannot write";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LoadState(sim::Machine& machine, const std::filesystem::path& dir) {
  if (auto e = LoadRecords(machine, dir)) return e;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::FlashPart* part = machine.adapter(i).flash();
    const std::filesystem::path file = StateFile(dir, i);
    std::error_code ec;
    if (part == nullptr || !std::filesystem::exists(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) return file.string() + ": cannot read";
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (bytes.size() != part->array().size()) {
      return file.string() + ": " + std::to_string(bytes.size()) + " bytes, but the " + std::string(part->spec().name) +
             " of adapter " + std::to_string(i) + " holds " + std::to_string(part->array().size());
    }
    part->array() = std::move(bytes);
    // The part's protection as the last run left it. A state saved before
    // protection was kept has no such file: the machine's setting stands.
    const std::filesystem::path pfile = ProtectionFile(dir, i);
    if (part->switchable_protection().has_value() && std::filesystem::exists(pfile, ec)) {
      std::ifstream pin(pfile);
      std::string word;
      pin >> word;
      if (word != "on" && word != "off") return pfile.string() + ": \"on\" or \"off\" expected";
      part->set_switchable_protection(word == "on");
    }
  }
  return std::nullopt;
}

std::optional<std::string> SaveState(sim::Machine& machine, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return dir.string() + ": " + ec.message();
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::FlashPart* part = machine.adapter(i).flash();
    if (part == nullptr) continue;
    const std::filesystem::path file = StateFile(dir, i);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(part->array().data()), static_cast<std::streamsize>(part->array().size()));
    if (!out) return file.string() + ": cannot write";
    if (const std::optional<bool> on = part->switchable_protection()) {
      const std::filesystem::path pfile = ProtectionFile(dir, i);
      std::ofstream pout(pfile, std::ios::trunc);
      pout << (*on ? "on" : "off") << "\n";
      if (!pout) return pfile.string() + ": cannot write";
    }
  }
  return SaveRecords(machine, dir);
}

}  // namespace bbflash::simrun
