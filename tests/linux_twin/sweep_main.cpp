// The full power-cut sweep of the Linux path, started by hand:
//
//   build/default/tests/linux_twin/linux_twin_sweep [--even N] [--bursts N] [--per-burst N]
//                                                   [--kind TEXT] [--jobs N] [--list]
//
// For every board kind (or those whose name contains TEXT) bbflash updates the
// simulated PC and the power is cut: at N moments spread evenly over the run
// (default 80), and inside bursts of ROM writes and serial commands (the page
// writes, the sector and chip erases being started, the lock probes): at the
// start of each, N moments through it (default 2), at its end and at moments
// after it while the part works on alone. --bursts N takes N bursts spread over
// the run (default 16; 0: every one). Each cut ends the bbflash process there
// and then (a forked run); the PC is powered up again with what its parts kept
// and bbflash runs again on the same backup directory. One table row per kind
// (Markdown, as in docs/reliability.md); --list also prints every cut that was not
// recovered. --jobs N runs N cuts at a time (default 2).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux_twin/cuts.h"

namespace {

using namespace bbflash::twin;

struct Row {
  std::size_t cuts = 0, recovered = 0, said_failed = 0, lost = 0, losing_outside = 0, in_window = 0;
  std::uint64_t bytes_lost = 0, hdcp_lost = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t even = 80;
  std::size_t bursts = 16;
  std::size_t per_burst = 2;
  std::size_t jobs = 2;
  std::string only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const auto number = [&](std::size_t& to) {
      if (i + 1 >= argc) return false;
      to = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
      return true;
    };
    bool ok = true;
    if (std::strcmp(argv[i], "--even") == 0) {
      ok = number(even);
    } else if (std::strcmp(argv[i], "--bursts") == 0) {
      ok = number(bursts);
    } else if (std::strcmp(argv[i], "--per-burst") == 0) {
      ok = number(per_burst);
    } else if (std::strcmp(argv[i], "--jobs") == 0) {
      ok = number(jobs);
    } else if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: linux_twin_sweep [--even N] [--bursts N] [--per-burst N] [--kind TEXT] [--jobs N] [--list]\n");
      return 2;
    }
  }
  if (jobs == 0) jobs = 1;

  std::printf("| board kind | cuts | recovered | said failed | lost | cuts losing a byte outside the written range | "
              "bytes outside lost | in the window | HDCP bytes lost |\n|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::size_t total = 0;
  std::size_t total_losing = 0;
  for (const Board& board : Boards()) {
    if (!only.empty() && board.description.find(only) == std::string::npos && board.name.find(only) == std::string::npos) {
      continue;
    }
    const std::vector<bbflash::sim::Nanos> times = CutTimes(board, even, per_burst, bursts);
    // Each worker takes every jobs-th moment and writes one line per cut.
    std::vector<std::string> files;
    std::vector<pid_t> pids;
    for (std::size_t w = 0; w < jobs; ++w) {
      files.push_back("/tmp/bbflash-twin-sweep-" + std::to_string(::getpid()) + "-" + std::to_string(w));
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        std::FILE* out = std::fopen(files.back().c_str(), "w");
        for (std::size_t k = w; k < times.size(); k += jobs) {
          const CutResult r = CutAndRunAgain(board, times[k]);
          std::fprintf(out, "%llu %d %d %u %u %d %d\n", static_cast<unsigned long long>(r.at), r.cut ? 1 : 0,
                       static_cast<int>(r.end), r.kept_lost, r.hdcp_lost, r.in_window ? 1 : 0, r.second_status);
          std::fflush(out);
        }
        std::fclose(out);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    Row row;
    for (const std::string& file : files) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        unsigned long long at = 0;
        int cut = 0, end = 0, in_window = 0, status = 0;
        unsigned kept = 0, hdcp = 0;
        if (std::sscanf(line.c_str(), "%llu %d %d %u %u %d %d", &at, &cut, &end, &kept, &hdcp, &in_window, &status) != 7) {
          continue;
        }
        if (cut == 0) continue;
        ++row.cuts;
        row.in_window += in_window != 0 ? 1 : 0;
        row.bytes_lost += kept;
        row.hdcp_lost += hdcp;
        if (kept != 0) ++row.losing_outside;
        switch (static_cast<CutEnd>(end)) {
          case CutEnd::Recovered: ++row.recovered; break;
          case CutEnd::SaidFailed: ++row.said_failed; break;
          case CutEnd::Lost: ++row.lost; break;
        }
        if (list && static_cast<CutEnd>(end) != CutEnd::Recovered) {
          std::fprintf(stderr, "%s: cut at %.6f ms: %s (second run's status %d), %u bytes outside lost%s\n",
                       board.name.c_str(), static_cast<double>(at) / 1e6, CutEndName(static_cast<CutEnd>(end)),
                       status, kept, in_window != 0 ? ", in the window" : "");
        }
      }
      std::remove(file.c_str());
    }
    std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %llu | %zu | %llu |\n", board.description.c_str(), row.cuts,
                row.recovered, row.said_failed, row.lost, row.losing_outside,
                static_cast<unsigned long long>(row.bytes_lost), row.in_window,
                static_cast<unsigned long long>(row.hdcp_lost));
    std::fflush(stdout);
    total += row.cuts;
    total_losing += row.losing_outside;
  }
  std::printf("\n%zu cuts, %zu losing a byte outside the written range\n", total, total_losing);
  return total_losing == 0 ? 0 : 1;
}
