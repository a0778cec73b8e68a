#pragma once
// What the main sequence and the programs that run the updater share: the
// report and update routines it calls, how the last update ended, and who
// listens to the progress of a write. It lies here, below flow/, because the
// run state (core) joins it.

#include <cstdint>
#include <functional>

#include "core/progress.h"
#include "core/verdict.h"

namespace bbflash {

struct RunState;

// The adapter report and the update procedure as the main sequence calls them:
// flow::UseRealRoutines sets the real ones, tests of the main sequence set
// stand-ins. The main sequence does not run without them.
using ReportFn = std::function<std::uint16_t(RunState&)>;
using UpdateFn = std::function<int(RunState&, const char* adapter, const char* image,
                                   const char* reboot, int write_mode)>;

struct FlowState {
  ReportFn report;
  UpdateFn update;

  // How the last update call ended (or why the main sequence declined before
  // any): set as it returns, read by the programs that run the updater.
  Verdict verdict;

  // Told how far an erase, write or verify has got (unset: no one listens).
  ProgressFn progress;
  void Progress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) const {
    if (progress) progress(phase, done, total);
  }
};

}  // namespace bbflash
