#pragma once
// One run of the updater's main sequence on a simulated PC, and what it left.

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/verdict.h"
#include "sim/flash_part.h"
#include "sim/machine.h"
#include "sim/virtual_clock.h"

namespace bbflash::simrun {

// How the run ended. WaitingForKey: the updater sat at its "press a key"
// prompt until the machine's time limit (no key came); Interrupted: a signal
// (Ctrl-C, SIGTERM, SIGHUP) stopped the program.
enum class Ended { Exit, Restart, Hang, PowerLoss, WaitingForKey, Interrupted };

// "exit", "restart", "hang", "power-loss", "waiting-for-key", "interrupted".
[[nodiscard]] const char* EndedName(Ended ended);

// What became of the update, whatever the updater's exit status says (it
// returns to the prompt and restarts after a failed write too).
enum class Outcome {
  Written,            // the image was written and verified
  AlreadyProgrammed,  // the ROM held the image; nothing was written
  Failed,             // the update wrote and did not succeed (write, lock or verify)
  Refused,            // the updater declined before writing anything
  NotFound,           // no adapter, or no flash part, to update
  Interrupted,        // the run ended (power loss, hang, signal) before the update said how it went
};

// "written", "already-programmed", "failed", "refused", "not-found", "interrupted".
[[nodiscard]] const char* OutcomeName(Outcome outcome);

// One adapter at the end of the run.
struct AdapterEnd {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint16_t device_id = 0;
  std::optional<std::string> flash;       // the part's name; empty when none is fitted
  std::vector<std::uint8_t> contents;      // the part's array, its own address order
  sim::FlashCounters counters;
};

struct RunOutcome {
  Ended ended = Ended::Exit;
  std::optional<int> exit_status;  // only when the updater returned (Ended::Exit)
  sim::Nanos virtual_time = 0;     // machine time when the run ended
  std::vector<AdapterEnd> adapters;

  Outcome outcome = Outcome::Refused;
  std::string reason;                             // the updater's own line that says why (its verdict)
  std::optional<std::uint32_t> first_difference;  // a verify failure: the first ROM offset that differs
  int signal = 0;                                 // Ended::Interrupted: the signal's number
  // The adapter the update worked on (an index into `adapters`); none when
  // the scan found no adapter to update.
  std::optional<std::size_t> target;
};

// The stretches of a run, in the order the updater goes through them.
enum class RunPhase { Scan, Listing, Idle, Identification, Erase, Program, Verify, Restart };

// "scan", "listing", "idle" (between and after them), "identification", "erase",
// "program", "verify", "restart".
[[nodiscard]] const char* RunPhaseName(RunPhase phase);

// Told what the updater does, as it does it (the time is the machine's): for
// a picture of the run. It only watches; the run goes as without it.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Before each call of the updater to the machine (not the accesses through
  // its windows, which go straight to the machine).
  virtual void BeforeCall(sim::Machine& machine) { (void)machine; }
  virtual void Phase(RunPhase phase, sim::Nanos at) { (void)phase, (void)at; }
  // A wait the updater asked for, from `at`.
  virtual void Wait(sim::Nanos at, std::uint32_t ms) { (void)at, (void)ms; }
  // A recovery record written (`written`) or removed, and whether the store took it.
  virtual void Record(const std::string& name, bool written, bool done, sim::Nanos at) {
    (void)name, (void)written, (void)done, (void)at;
  }
  // The run is over (after the parts settled).
  virtual void Ended(sim::Machine& machine, sim::Nanos at) { (void)machine, (void)at; }
};

// Runs the updater with `args` (its command line without the program name) on
// `machine`, writing `payload` and printing to `console`. A reset, hang or
// power loss ends the run; on a power loss every part keeps what its
// interrupted operation had done. When `stop` is given and becomes non-zero (a
// signal handler sets it to the signal's number), the run stops at the
// updater's next call to the machine, as an interruption; the parts finish
// what they were doing. `apply_record` names a recovery record to put back
// although the board cannot be shown to have come from it.
[[nodiscard]] RunOutcome RunOnMachine(sim::Machine& machine, const std::vector<std::string>& args,
                                      std::span<const std::uint8_t> payload, Console& console,
                                      const volatile std::sig_atomic_t* stop = nullptr,
                                      const std::string& apply_record = {}, RunObserver* observer = nullptr);

// The per-adapter end state of `machine` (also usable after a run).
[[nodiscard]] std::vector<AdapterEnd> AdapterEnds(sim::Machine& machine);

// The outcome, reason and first difference of a run from how it ended, the
// calls of the update and the verdict the updater recorded (never from the
// text it printed).
struct UpdateTrace {
  int calls = 0;
  std::optional<int> last_result;  // the last call's return value
  bool in_update = false;          // the run ended while the update was running
};
void Classify(RunOutcome& out, const UpdateTrace& update, const Verdict& verdict);

// bbflash-sim's exit status: the updater's own; 0 when the machine restarted;
// 3 for a hang, a power loss or a wait for a key that never came; 128 + the
// signal's number when a signal stopped it.
[[nodiscard]] int ExitStatusOf(const RunOutcome& outcome);

// With --strict-exit: the exit status follows the outcome (StrictExitTable).
[[nodiscard]] int StrictExitStatusOf(const RunOutcome& outcome);

inline constexpr int HangStatus = 3;
inline constexpr int UsageStatus = 2;
inline constexpr int ExpectationStatus = 6;  // --expect: the run did not end as expected

struct StrictExitRow {
  Outcome outcome;
  int status;
};
inline constexpr StrictExitRow StrictExitTable[] = {
    {Outcome::Written, 0},  {Outcome::AlreadyProgrammed, 0}, {Outcome::Refused, 1},
    {Outcome::Interrupted, 3}, {Outcome::Failed, 4},         {Outcome::NotFound, 5},
};

// The --result document (JSON, one object).
[[nodiscard]] std::string ResultJson(const RunOutcome& outcome);

// "bbflash-sim: ended by ..., after N.NNN ms of virtual time" (no line break).
// `status`: the status the program exits with, when it is not the outcome's
// own (--strict-exit, a failed output); the line then names it.
[[nodiscard]] std::string EndLine(const RunOutcome& outcome, std::optional<int> status = std::nullopt);

}  // namespace bbflash::simrun
