#pragma once
// A picture of one run in virtual time, gathered while it goes: the phases,
// the waits the updater asked for, each recovery record's life, the console
// text with the time each piece was printed, and the windows in which the
// bytes a board cannot regain were at risk.
//
// The bytes a board cannot regain are its own: every byte of the part outside
// the range the update writes (the first 64 KB, on the HDCP chips the first
// 63 KB; a part's whole size when it is smaller), which exist nowhere but on
// the board. They are at risk from the moment one of them no longer holds its
// value from the start of the run, as the part's array shows it, until they
// all hold it again. The array is looked at before each call of the updater to
// the machine: 1 ms after a part's counters moved, and every 16 ms otherwise.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash-sim/runner.h"
#include "core/console.h"
#include "sim/virtual_clock.h"

namespace bbflash::simrun {

struct PhaseSpan {
  RunPhase phase = RunPhase::Scan;
  sim::Nanos start = 0;
  sim::Nanos end = 0;
};

struct WaitSpan {
  sim::Nanos start = 0;
  sim::Nanos length = 0;
};

struct RecordLife {
  std::string name;
  sim::Nanos start = 0;  // 0 with `before`: the record was in the store when the run began
  sim::Nanos end = 0;    // the run's end with `kept`
  bool before = false;   // left by an earlier run
  bool kept = false;     // still in the store when the run ended
};

struct RiskWindow {
  std::size_t adapter = 0;  // its place in the machine file
  sim::Nanos start = 0;
  sim::Nanos end = 0;
};

struct ConsoleLine {
  sim::Nanos at = 0;
  std::string text;  // one line, its line break included when it had one
};

struct Timeline {
  sim::Nanos end = 0;
  std::vector<PhaseSpan> phases;
  std::vector<WaitSpan> waits;
  std::vector<RecordLife> records;
  std::vector<RiskWindow> risk;
  std::vector<ConsoleLine> console;

  // The length of the union of the risk windows.
  [[nodiscard]] sim::Nanos TimeAtRisk() const;
};

// The observer that fills a Timeline; Start before the run, with the
// machine's state loaded.
class TimelineRecorder final : public RunObserver {
 public:
  void Start(sim::Machine& machine);
  void BeforeCall(sim::Machine& machine) override;
  void Phase(RunPhase phase, sim::Nanos at) override;
  void Wait(sim::Nanos at, std::uint32_t ms) override;
  void Record(const std::string& name, bool written, bool done, sim::Nanos at) override;
  void Ended(sim::Machine& machine, sim::Nanos at) override;
  // Console text printed at `at`, split into lines.
  void Console(std::string_view text, sim::Nanos at);

  [[nodiscard]] const Timeline& timeline() const { return t_; }

 private:
  struct Watched {
    std::size_t adapter = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [offset, length) of the board's own bytes
    std::vector<std::uint8_t> start;                            // the part's array at the start
    std::uint64_t moves = 0;                                    // the counters' sum last looked at
    bool at_risk = false;
    sim::Nanos since = 0;
  };
  void Look(sim::Machine& machine, sim::Nanos now, bool final);

  Timeline t_;
  std::vector<Watched> watched_;
  std::map<std::string, std::size_t> live_;  // record name -> index in t_.records
  sim::Nanos next_look_ = 0;
  std::string partial_;  // console text not yet ended by a line break
  sim::Nanos partial_at_ = 0;
};

// A console that hands every text to another and to a recorder, with the
// machine's time.
class RecordingConsole final : public bbflash::Console {
 public:
  RecordingConsole(bbflash::Console* out, TimelineRecorder& recorder, sim::VirtualClock& clock)
      : out_(out), recorder_(recorder), clock_(clock) {}
  void Write(std::string_view text) override {
    if (out_ != nullptr) out_->Write(text);
    recorder_.Console(text, clock_.now());
  }
  void Flush() override {
    if (out_ != nullptr) out_->Flush();
  }

 private:
  bbflash::Console* out_;
  TimelineRecorder& recorder_;
  sim::VirtualClock& clock_;
};

}  // namespace bbflash::simrun
