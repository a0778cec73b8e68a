#pragma once
// One run of the updater's main sequence on a simulated PC, and what it left.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/console.h"
#include "sim/flash_part.h"
#include "sim/machine.h"
#include "sim/virtual_clock.h"

namespace bbflash::simrun {

enum class Ended { Exit, Restart, Hang, PowerLoss };

// "exit", "restart", "hang", "power-loss".
[[nodiscard]] const char* EndedName(Ended ended);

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
};

// Runs the updater with `args` (its command line without the program name) on
// `machine`, writing `payload` and printing to `console`. A reset, hang or
// power loss ends the run; on a power loss every part keeps what its
// interrupted operation had done.
[[nodiscard]] RunOutcome RunOnMachine(sim::Machine& machine, const std::vector<std::string>& args,
                                      std::span<const std::uint8_t> payload, Console& console);

// The per-adapter end state of `machine` (also usable after a run).
[[nodiscard]] std::vector<AdapterEnd> AdapterEnds(sim::Machine& machine);

// bbflash-sim's exit status: the updater's own; 0 when the machine restarted;
// 3 for a hang or a power loss.
[[nodiscard]] int ExitStatusOf(const RunOutcome& outcome);

inline constexpr int HangStatus = 3;
inline constexpr int UsageStatus = 2;

// The --result document (JSON, one object).
[[nodiscard]] std::string ResultJson(const RunOutcome& outcome);

// "bbflash-sim: ended by ..., after N.NNN ms of virtual time" (no line break).
[[nodiscard]] std::string EndLine(const RunOutcome& outcome);

}  // namespace bbflash::simrun
