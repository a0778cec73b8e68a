// qemu_oracle_check: the flash a write boot left, judged by the flash oracle
// (tests/oracle), not by another run of the program:
//
//   qemu_oracle_check MACHINE START_DIR RUN_BEFORE_DIR AFTER_DIR CLAIM [PAGE]
//
// MACHINE is the machine file the device server served; the directories hold
// flash arrays in bbflash-sim --state format: START_DIR as they were before
// the first boot of the case (an empty directory: the machine file's own
// contents), RUN_BEFORE_DIR at the start of the boot judged, AFTER_DIR at its
// end. CLAIM is what the guest's bbflash said of its run: "written" (written
// and verified, or already programmed), "untouched", "failed",
// "failed-said-lost" (failed, and said bytes outside the written range were
// not kept), or "restored" (bbflash --restore of a backup taken from the
// board as it was before the first boot: every part must hold exactly what it
// held then), or "unsaid" (bbflash said nothing of its run: it was stopped
// before its verdict, so only the pages are judged, and the boot after it is
// judged by the oracle). The image is the one bbflash carries. With PAGE (a page size in
// bytes), every PAGE-byte page of each part must moreover be whole: as at the
// start of the boot, or as the oracle's written flash has it (a run stopped
// between pages, never inside one).
//
// Prints one line: "flash as the oracle says" or the oracle's differences.
// Exit status 0 when the flash is as the rules allow, 1 when not, 2 for a
// usage error.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bbflash-sim/state_dir.h"
#include "image/payload.h"
#include "oracle/flash_oracle.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "support/oracle_judge.h"

namespace {

using namespace bbflash;
using Arrays = std::vector<std::vector<std::uint8_t>>;

// Each adapter's array as the machine file builds it, then as DIR keeps it.
bool ArraysOf(const sim::MachineConfig& config, const std::string& dir, Arrays& out) {
  sim::MachineConfig c = config;
  sim::Machine machine(c);
  if (auto err = simrun::LoadState(machine, dir)) {
    std::fprintf(stderr, "qemu_oracle_check: %s: %s\n", dir.c_str(), err->c_str());
    return false;
  }
  out.clear();
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::FlashPart* p = machine.adapter(i).flash();
    out.push_back(p != nullptr ? p->array() : std::vector<std::uint8_t>{});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: qemu_oracle_check MACHINE START_DIR RUN_BEFORE_DIR AFTER_DIR CLAIM [PAGE]\n");
    return 2;
  }
  const std::size_t page = argc == 7 ? std::strtoul(argv[6], nullptr, 0) : 0;
  const std::string claim_name = argv[5];
  sim::MachineConfig config;
  try {
    config = sim::LoadMachineFile(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qemu_oracle_check: %s\n", e.what());
    return 2;
  }
  Arrays start;
  Arrays run_before;
  Arrays after;
  if (!ArraysOf(config, argv[2], start) || !ArraysOf(config, argv[3], run_before) ||
      !ArraysOf(config, argv[4], after)) {
    return 2;
  }
  std::vector<std::string> lines;
  if (claim_name == "unsaid") {
    // Nothing to judge the flash by but its pages.
  } else if (claim_name == "restored") {
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i] == start[i]) continue;
      std::size_t k = 0;
      while (k < after[i].size() && k < start[i].size() && after[i][k] == start[i][k]) ++k;
      char line[160];
      std::snprintf(line, sizeof line, "adapter %zu: not the flash the board had before the first boot (from byte %zu on)",
                    i, k);
      lines.emplace_back(line);
    }
  } else {
    oracle::Claim claim{};
    if (claim_name == "written") {
      claim = oracle::Claim::Written;
    } else if (claim_name == "untouched") {
      claim = oracle::Claim::Untouched;
    } else if (claim_name == "failed") {
      claim = oracle::Claim::Failed;
    } else if (claim_name == "failed-said-lost") {
      claim = oracle::Claim::FailedSaidLost;
    } else {
      std::fprintf(stderr, "qemu_oracle_check: unknown claim %s\n", claim_name.c_str());
      return 2;
    }
    lines = testing::JudgeFlashByOracle(config, start, run_before, after, claim, image::PayloadImage());
  }
  std::size_t torn = 0;
  std::size_t pages = 0;
  for (std::size_t i = 0; page > 0 && i < after.size(); ++i) {
    const std::optional<oracle::Bytes> written =
        oracle::WrittenFlash(testing::OracleBoard(config.adapters[i], start[i].size()), start[i], image::PayloadImage());
    for (std::size_t p = 0; p + page <= after[i].size(); p += page) {
      const auto same = [&](const std::vector<std::uint8_t>& as) {
        return as.size() == after[i].size() && std::equal(as.begin() + p, as.begin() + p + page, after[i].begin() + p);
      };
      if (!same(run_before[i]) && !(written && same(*written))) ++torn;
      if (written && !same(run_before[i]) && same(*written)) ++pages;
    }
  }
  if (torn > 0) lines.push_back(std::to_string(torn) + " pages neither as before the boot nor as written");
  if (lines.empty()) {
    if (page > 0 && claim_name == "unsaid") {
      std::printf("every %zu-byte page whole, %zu of them written\n", page, pages);
      return 0;
    }
    if (page > 0) {
      std::printf("flash as the oracle says (%s); every %zu-byte page whole, %zu of them written\n", claim_name.c_str(),
                  page, pages);
      return 0;
    }
    std::printf("flash as the oracle says (%s)\n", claim_name.c_str());
    return 0;
  }
  std::string text = oracle::Explain(lines);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  std::printf("flash NOT as the oracle says (%s): %s\n", claim_name.c_str(), text.c_str());
  return 1;
}
