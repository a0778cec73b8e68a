// The full power-loss sweep over the project's board kinds, started by hand:
//
//   build/default/tests/power_sweep [--even N] [--kind TEXT] [--list] [--twice] [--jobs N]
//
// For every board kind (or those whose name contains TEXT) it runs the sweep
// of bbflash-sim --sweep (apps/bbflash-sim/sweep.h) with N evenly spread cuts
// (default 200) and prints one table row per kind (Markdown). --list also
// prints every losing cut. --twice cuts the run after each cut as well, at the
// same moment of that run, and judges a third run.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bbflash-sim/sweep.h"
#include "image/payload.h"
#include "support/oracle_judge.h"
#include "support/power_sweep.h"
#include "support/sim_run.h"

int main(int argc, char** argv) {
  bbflash::simrun::SweepSettings settings;
  std::string only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--even") == 0 && i + 1 < argc) {
      settings.even = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else if (std::strcmp(argv[i], "--twice") == 0) {
      settings.twice = true;
    } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
      settings.jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: power_sweep [--even N] [--kind TEXT] [--list] [--twice] [--jobs N]\n");
      return 2;
    }
  }
  using namespace bbflash;
  settings.payload = image::PayloadImage();
  // Beside the sweep's own rule, the flash oracle of the tests judges every
  // run after a cut (tests/oracle): a cut it finds fault with is lost.
  settings.also_judge = [](const simrun::SweepSettings::JudgeInput& in) -> std::vector<std::string> {
    const std::optional<oracle::Claim> claim = testing::ClaimOf(in.said);
    if (!claim) return {};
    // A written or failed update is judged from the flash the cut left; a
    // board left untouched must be as before the cut run (a record put back
    // what the cut run had changed).
    const auto& run_before = *claim == oracle::Claim::Untouched ? in.start : in.at_cut;
    return testing::JudgeFlashByOracle(in.config, in.start, run_before, in.end, *claim, image::PayloadImage());
  };
  std::printf("%s", simrun::SweepTableHeader().c_str());
  std::size_t total = 0;
  std::size_t lost = 0;
  for (const testing::SweepKind& kind : testing::Kinds()) {
    if (!only.empty() && kind.name.find(only) == std::string::npos) continue;
    const simrun::BoardSweep row =
        simrun::SweepOneBoard({kind.name, testing::MachineFromToml(kind.machine_toml)}, settings);
    if (list) {
      for (const simrun::CutReport& c : row.reports) {
        if (c.end != simrun::CutEnd::Lost) continue;
        std::fprintf(stderr,
                     "%s: lost at %.3f ms (%s window), %u bytes, %u HDCP, %u of the image; the run after said %s%s%s\n",
                     kind.name.c_str(), static_cast<double>(c.at) / 1e6, c.in_window ? "in the" : "OUTSIDE the",
                     c.kept_lost, c.hdcp_lost, c.image_wrong, simrun::OutcomeName(c.after),
                     c.note.empty() ? "" : "; ", c.note.c_str());
      }
    }
    total += row.cuts;
    lost += row.lost + (row.problem ? 1 : 0);
    std::printf("%s", simrun::SweepTableLine(row).c_str());
    std::fflush(stdout);
  }
  std::printf("\n%zu cuts, %zu lost\n", total, lost);
  return 0;
}
