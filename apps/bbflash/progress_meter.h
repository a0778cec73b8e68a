#pragma once
// What the run state's progress hook does in bbflash: one line on standard
// error, rewritten in place (only when standard error is a terminal), naming
// the phase, the bytes done and an estimate of the time left; and real-time
// priority while an erase or a write runs, so that a page load is not cut by
// preemption. Standard output never sees any of it.

#include <cstdint>
#include <cstdio>

#include "core/progress.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

class ProgressMeter {
 public:
  ProgressMeter(linuxport::Os& os, std::FILE* err, bool show);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  void Report(ProgressPhase phase, std::uint32_t done, std::uint32_t total);
  // Ends the progress line (before the console prints on the same terminal).
  void EndLine();
  // Ends the line and leaves real-time priority.
  void Finish();
  [[nodiscard]] bool realtime() const { return realtime_; }

 private:
  linuxport::Os& os_;
  std::FILE* err_;
  bool show_;
  bool open_line_ = false;
  bool realtime_ = false;
  bool told_realtime_ = false;
  bool have_phase_ = false;
  ProgressPhase phase_ = ProgressPhase::Write;
  std::uint64_t phase_start_ns_ = 0;
};

}  // namespace bbflash::linuxapp
