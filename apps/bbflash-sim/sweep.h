#pragma once
// The power-cut sweep (bbflash-sim --sweep N): for one board (a machine and
// the image the updater carries), cut the power at many moments of a run, run
// the updater again on what each cut left, and judge the flash afterwards by
// the end-flash rule below, never by what the updater printed.
//
// The moments: N spread evenly over an uncut run, and more just after every
// burst of ROM writes or serial commands that a quiet spell of 200 ms or more
// follows (an erase, a probe settling), at spreading distances into it.
//
// No stretch of a run is simulated twice: one uncut run is made, and at each
// moment the process forks; the child takes the cut at exactly that moment
// (the machine then is the one a run cut there would have) while the parent
// goes on to the next moment. Cuts that leave the same flash, protection and
// records lead to the same run after them: that run is made once (the
// children share a table of what the cuts left) and its judgement is shared.
// Up to `jobs` children work at once.
//
// The end-flash rule, from the image, the part and the board alone: on the
// adapter the uncut run updated (its window then shows the image, 0xFF up to
// the write length, and everything else as before), the window shows the same
// after the run that follows a cut; every other adapter, and every byte past
// the write length (the HDCP area of the HDCP chips among them), is as it
// was before the first run. The write length is 0x10000 on a parallel part of
// 64 KiB or more, the part's size on a smaller one; on a serial part, the
// part's size when it is 64 or 128 KiB, else the image's length; less the top
// 1 KiB below that size on the two HDCP chips (0x0521, 0x0531), which is
// 0xFC00 on any parallel part of theirs.
//
// A cut is mended when the run after it says the update succeeded (or, when
// the uncut run updated nothing, just ends) and the rule holds; said-failed
// when that run says the update failed, was refused or found nothing; lost
// otherwise (success said over wrong bytes, or a run that never said). A cut
// is in the at-risk window when, at the moment of the cut, bytes the update
// does not own were already gone from the part: they then lived only in the
// interrupted run's memory and its recovery record.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bbflash-sim/runner.h"
#include "sim/machine_config.h"
#include "sim/virtual_clock.h"

namespace bbflash::simrun {

struct SweepBoard {
  std::string name;
  sim::MachineConfig config;
};

struct SweepSettings {
  std::size_t even = 200;                  // moments spread evenly over the run
  std::span<const std::uint8_t> payload;   // the image the updater carries
  std::vector<std::string> args;           // the updater's command line
  unsigned jobs = 2;                       // cuts worked on at once
  // The run after each cut is cut too, at the same moment into it, and a
  // third run is judged.
  bool twice = false;
  // Called in the sweeping process as cuts finish (done of total).
  std::function<void(std::size_t done, std::size_t total)> progress;
  // A judge of the caller's own beside the end-flash rule, asked once per
  // distinct run after a cut, in the process that made it. Lines it returns
  // make the cut lost (the first one is the cut's note). Null: the rule alone.
  struct JudgeInput {
    const sim::MachineConfig& config;
    const std::vector<std::vector<std::uint8_t>>& start;   // each part's array before the first run
    const std::vector<std::vector<std::uint8_t>>& at_cut;  // ... as the cut left it
    const std::vector<std::vector<std::uint8_t>>& end;     // ... after the run judged
    Outcome said;                                           // what that run said
  };
  std::function<std::vector<std::string>(const JudgeInput&)> also_judge;
};

enum class CutEnd { Mended, SaidFailed, Lost };

// "mended", "said-failed", "lost".
[[nodiscard]] const char* CutEndName(CutEnd end);

struct CutReport {
  sim::Nanos at = 0;
  CutEnd end = CutEnd::Lost;
  bool in_window = false;           // kept bytes were already gone from the part at the cut
  std::uint32_t kept_lost = 0;      // bytes outside the written range (or of other adapters) not as at the start
  std::uint32_t hdcp_lost = 0;      // of those, in an HDCP area
  std::uint32_t image_wrong = 0;    // bytes of the written range that do not hold the image
  Outcome after = Outcome::Interrupted;  // what the judged run said
  std::string note;                 // why the cut could not be judged, when it could not
};

struct BoardSweep {
  std::string board;
  // Why the board was not swept: the uncut run itself breaks the end-flash
  // rule (or could not be made). No cuts then.
  std::optional<std::string> problem;
  sim::Nanos run_time = 0;          // the uncut run's virtual time
  std::size_t cuts = 0;             // moments the run reached
  std::size_t mended = 0;
  std::size_t said_failed = 0;
  std::size_t lost = 0;
  std::size_t lost_outside_window = 0;
  std::uint64_t hdcp_bytes_lost = 0;
  std::size_t in_window = 0;        // cuts in the at-risk window
  sim::Nanos longest_at_risk = 0;   // the longest stretch of consecutive cuts in the window
  std::size_t runs_after = 0;       // distinct runs after a cut that were made
  std::vector<CutReport> reports;   // every cut the run reached, in time order
};

// The moments at which the sweep cuts a run of `config` (the uncut run is made
// here), in time order.
[[nodiscard]] std::vector<sim::Nanos> SweepCutTimes(const sim::MachineConfig& config,
                                                    const SweepSettings& settings, sim::Nanos* run_time = nullptr);

[[nodiscard]] BoardSweep SweepOneBoard(const SweepBoard& board, const SweepSettings& settings);

// The table: a Markdown header, then a line per board.
[[nodiscard]] std::string SweepTableHeader();
[[nodiscard]] std::string SweepTableLine(const BoardSweep& row);
// The --result document: each board's figures and its losing cuts.
[[nodiscard]] std::string SweepJson(const std::vector<BoardSweep>& rows);

}  // namespace bbflash::simrun
