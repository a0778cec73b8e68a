#pragma once
// Helpers for tests that run the updater on a simulated PC.
//
//   MachineFromToml(toml)      a machine from TOML text; files it names
//                              (contents = "...") are looked up in tests/.
//                              Throws sim::MachineFileError like the loader.
//   RunMachine(toml, args)     builds that machine, runs the updater's main
//                              sequence with args (e.g. {"-f"}) and the
//                              demonstration image, and returns the console text and the
//                              outcome (how it ended, virtual time, each
//                              adapter's flash contents and counters).
//   RunMachine(config, ...)    the same for a MachineConfig, optionally with
//                              another payload and a trace sink.
//   DemoPayload()              (support/demo_payload.h) the image they write.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash-sim/runner.h"
#include "sim/machine.h"
#include "sim/machine_config.h"
#include "common/trace.h"
#include "support/demo_payload.h"

namespace bbflash::testing {

[[nodiscard]] sim::MachineConfig MachineFromToml(std::string_view toml);

struct FinishedRun {
  std::string console;          // everything the updater printed, byte for byte
  simrun::RunOutcome outcome;
  sim::MachineStats stats;      // what the machine saw (PCI accesses, maps, restarts ...)
  std::map<std::string, std::vector<std::uint8_t>> records;  // the record store at the end
};

[[nodiscard]] FinishedRun RunMachine(std::string_view toml, const std::vector<std::string>& args = {});
[[nodiscard]] FinishedRun RunMachine(const sim::MachineConfig& config, const std::vector<std::string>& args = {},
                                std::span<const std::uint8_t> payload = {}, common::TraceSink* trace = nullptr);

}  // namespace bbflash::testing
