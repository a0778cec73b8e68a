#pragma once
// The flash oracle (tests/oracle/flash_oracle.h) applied to a run on the
// simulated PC: each adapter of the machine as the oracle's board, and the
// run's outcome as the claim its flash is judged by.
//
//   OracleBoard(adapter, part_size)  the board as the machine file builds it
//   ClaimOf(outcome)                 written / untouched / failed; nullopt for
//                                    a run that ended before the update said
//                                    how it went (the run after it is judged)
//   JudgeRunByOracle(config, before, run_before, outcome, image)
//       every adapter's end flash against the oracle: on a written or failed
//       update exactly one adapter changed and it holds what the claim
//       allows; every other adapter as it was at the start of the run (or,
//       after a cut run, as before it: a recovery record put it back).
//       `before` holds the arrays before the first run of a chain (what a
//       successful write keeps), `run_before` those at this run's start.
//       Lines name the oracle; empty when all is as the rules say.
//   JudgeFlashByOracle(config, before, run_before, after, claim)
//       the same for end arrays `after` and a claim the caller knows (a run
//       whose outcome is not a RunOutcome: bbflash's status on Linux).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bbflash-sim/runner.h"
#include "oracle/flash_oracle.h"
#include "sim/machine_config.h"

namespace bbflash::testing {

[[nodiscard]] oracle::Board OracleBoard(const sim::AdapterConfig& adapter, std::size_t part_size);
[[nodiscard]] std::optional<oracle::Claim> ClaimOf(simrun::Outcome outcome);

[[nodiscard]] std::vector<std::string> JudgeRunByOracle(const sim::MachineConfig& config,
                                                        const std::vector<std::vector<std::uint8_t>>& before,
                                                        const std::vector<std::vector<std::uint8_t>>& run_before,
                                                        const simrun::RunOutcome& outcome,
                                                        std::span<const std::uint8_t> image);

[[nodiscard]] std::vector<std::string> JudgeFlashByOracle(const sim::MachineConfig& config,
                                                          const std::vector<std::vector<std::uint8_t>>& before,
                                                          const std::vector<std::vector<std::uint8_t>>& run_before,
                                                          const std::vector<std::vector<std::uint8_t>>& after,
                                                          oracle::Claim claim, std::span<const std::uint8_t> image);

}  // namespace bbflash::testing
