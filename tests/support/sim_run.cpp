/*
 * Runs the updater on a simulated machine and gathers its outcome, console text, statistics and
 * record store into one FinishedRun.
 */
#include "support/sim_run.h"

#include "sim/machine_file.h"

namespace bbflash::testing {

sim::MachineConfig MachineFromToml(std::string_view toml) {
  return sim::ParseMachineText(toml, std::filesystem::path(BBFLASH_SOURCE_DIR) / "tests" / "machine.toml");
}

FinishedRun RunMachine(std::string_view toml, const std::vector<std::string>& args) {
  return RunMachine(MachineFromToml(toml), args);
}

FinishedRun RunMachine(const sim::MachineConfig& config, const std::vector<std::string>& args,
                  std::span<const std::uint8_t> payload, common::TraceSink* trace) {
  sim::Machine machine(config);
  machine.set_trace(trace);
  StringConsole console;
  FinishedRun run;
  // An empty payload selects the demonstration image, so callers passing {} write DemoPayload.
  run.outcome = simrun::RunOnMachine(machine, args, payload.empty() ? DemoPayload() : payload, console);
  run.console = console.text();
  // The statistics and records are read after the run, so they show its end state; Cut hands the
  // records to the next run.
  run.stats = machine.stats();
  run.records = machine.records();
  return run;
}

}  // namespace bbflash::testing
