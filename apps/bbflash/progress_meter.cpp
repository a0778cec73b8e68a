/*
 * Turns the run's progress reports into one line on `err`, rewritten in place, and holds real-time
 * priority while erase or write reports arrive. Report tracks the current phase and when it began.
 * EndLine closes the line before other output. Finish, also run by the destructor, closes the line
 * and gives priority back.
 */
#include "bbflash/progress_meter.h"

#include <cstring>

namespace bbflash::linuxapp {
namespace {

const char* PhaseName(ProgressPhase p) {
  switch (p) {
    case ProgressPhase::Erase: return "Erasing";
    case ProgressPhase::Write: return "Writing";
    case ProgressPhase::Verify: return "Verifying";
  }
  return "";
}

}  // namespace

ProgressMeter::ProgressMeter(linuxport::Os& os, std::FILE* err, bool show) : os_(os), err_(err), show_(show) {}

ProgressMeter::~ProgressMeter() { Finish(); }

void ProgressMeter::Report(ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
  const std::uint64_t now = os_.MonotonicNs();
  // A first report or a new phase ends any open line, so each phase keeps its own line, and
  // restarts the clock the estimate uses.
  if (!have_phase_ || phase != phase_) {
    if (open_line_) std::fputc('\n', err_);
    open_line_ = false;
    have_phase_ = true;
    phase_ = phase;
    phase_start_ns_ = now;
  }

  const bool changing = phase != ProgressPhase::Verify;
  if (changing && !realtime_) {
    // SetRealtime gives 0 or a negated errno; a refusal is tried again on later erase or write
    // reports but told only once.
    const int r = os_.SetRealtime(true);
    realtime_ = r == 0;
    if (r != 0 && !told_realtime_) {
      std::fprintf(err_, "bbflash: no real-time priority (%s); the write goes on at normal priority.\n",
                   std::strerror(-r));
      told_realtime_ = true;
    }
  } else if (!changing && realtime_) {
    (void)os_.SetRealtime(false);
    realtime_ = false;
  }

  if (!show_) return;
  const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(std::uint64_t{done} * 100u / total);
  std::fprintf(err_, "\r%-9s %3u%% (%u of %u bytes)", PhaseName(phase), percent, done, total);
  const std::uint64_t spent_ms = (now - phase_start_ns_) / 1'000'000u;
  // The estimate scales the time spent by the bytes still to go, once a second has passed: 300 of
  // 1200 bytes in 2000 ms gives 2000*900/300/1000 = 6 s. Otherwise blanks overwrite an earlier
  // estimate.
  if (done > 0 && done < total && spent_ms >= 1000) {
    const std::uint64_t left_s = spent_ms * (total - done) / done / 1000u;
    std::fprintf(err_, ", about %llu s left ", static_cast<unsigned long long>(left_s));
  } else {
    std::fputs("                 ", err_);
  }
  std::fflush(err_);
  open_line_ = true;
}

void ProgressMeter::EndLine() {
  if (open_line_) {
    std::fputc('\n', err_);
    std::fflush(err_);
  }
  open_line_ = false;
}

void ProgressMeter::Finish() {
  EndLine();
  if (realtime_) (void)os_.SetRealtime(false);
  realtime_ = false;
}

}  // namespace bbflash::linuxapp
