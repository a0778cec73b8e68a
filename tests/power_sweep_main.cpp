// The full power-loss sweep, started by hand:
//
//   build/default/tests/power_sweep [--even N] [--kind TEXT] [--list] [--twice]
//
// For every board kind (or those whose name contains TEXT) it cuts the power
// at N moments spread evenly over a run (default 200) and at moments just
// after every burst of ROM writes or serial commands, runs again from what the
// cut left, and prints one table row per kind (Markdown, as in docs/reliability.md).
// --list also prints every losing cut. --twice cuts the run after each cut as
// well, at the same moment of that run, and judges a third run.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/power_sweep.h"

int main(int argc, char** argv) {
  std::size_t even = 200;
  std::string only;
  bool list = false;
  bool twice = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--even") == 0 && i + 1 < argc) {
      even = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else if (std::strcmp(argv[i], "--twice") == 0) {
      twice = true;
    } else {
      std::fprintf(stderr, "usage: power_sweep [--even N] [--kind TEXT] [--list] [--twice]\n");
      return 2;
    }
  }
  using namespace bbflash::testing;
  std::printf("%s", TableHeader().c_str());
  std::size_t total = 0;
  std::size_t lost = 0;
  for (const SweepKind& kind : Kinds()) {
    if (!only.empty() && kind.name.find(only) == std::string::npos) continue;
    std::vector<CutResult> cuts;
    for (const bbflash::sim::Nanos at : CutTimes(kind, even)) {
      cuts.push_back(twice ? Cut(kind, at, at) : Cut(kind, at));
      if (list && cuts.back().end == CutEnd::Lost) {
        std::fprintf(stderr, "%s: lost at %.3f ms (%s window), %u bytes, %u HDCP\n", kind.name.c_str(),
                     static_cast<double>(at) / 1e6, cuts.back().in_window ? "in the" : "OUTSIDE the",
                     cuts.back().kept_lost, cuts.back().hdcp_lost);
        for (const std::string& line : cuts.back().oracle) std::fprintf(stderr, "  %s\n", line.c_str());
      }
    }
    const SweepRow row = Summarise(kind, cuts);
    total += row.tried;
    lost += row.lost;
    std::printf("%s", TableLine(row).c_str());
    std::fflush(stdout);
  }
  std::printf("\n%zu cuts, %zu lost\n", total, lost);
  return 0;
}
