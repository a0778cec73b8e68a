#include "support/oracle_judge.h"

namespace bbflash::testing {

using Arrays = std::vector<std::vector<std::uint8_t>>;

oracle::Board OracleBoard(const sim::AdapterConfig& adapter, std::size_t part_size) {
  oracle::Board b;
  b.strap = adapter.strap;
  b.device_id = adapter.device_id;
  b.wiring = adapter.wiring == sim::Wiring::Permuted ? oracle::Wiring::Permuted : oracle::Wiring::Straight;
  b.part_size = part_size;
  return b;
}

std::optional<oracle::Claim> ClaimOf(simrun::Outcome outcome) {
  switch (outcome) {
    case simrun::Outcome::Written:
    case simrun::Outcome::AlreadyProgrammed:  // the ROM holds what a write leaves
      return oracle::Claim::Written;
    case simrun::Outcome::Failed:
      return oracle::Claim::Failed;
    case simrun::Outcome::Refused:
    case simrun::Outcome::NotFound:
      return oracle::Claim::Untouched;
    case simrun::Outcome::Interrupted:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> JudgeFlashByOracle(const sim::MachineConfig& config, const Arrays& before,
                                            const Arrays& run_before, const Arrays& after, oracle::Claim claim,
                                            std::span<const std::uint8_t> image) {
  std::vector<std::string> lines;
  const std::size_t n = config.adapters.size();
  if (after.size() != n || before.size() != n || run_before.size() != n) {
    lines.push_back("flash oracle: the run ended with " + std::to_string(after.size()) +
                    " adapters, the machine has " + std::to_string(n));
    return lines;
  }
  const auto judge = [&](std::size_t i, const std::vector<std::uint8_t>& from, oracle::Claim c) {
    return oracle::Judge(OracleBoard(config.adapters[i], from.size()), from, after[i], image, c);
  };
  // Adapters whose flash the run changed: at most one, and only when it wrote.
  // A run after a cut may put a board back as it was before the cut run (a
  // recovery record replayed): that is no change of its own.
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < n; ++i) {
    if (after[i].empty() && run_before[i].empty()) continue;  // no part
    if (judge(i, run_before[i], oracle::Claim::Untouched).empty()) continue;
    if (run_before[i] != before[i] && judge(i, before[i], oracle::Claim::Untouched).empty()) continue;
    changed.push_back(i);
  }
  const bool writes = claim != oracle::Claim::Untouched;
  if (changed.size() > (writes ? 1u : 0u)) {
    for (std::size_t i : changed) {
      for (const std::string& l : judge(i, run_before[i], oracle::Claim::Untouched)) {
        lines.push_back("adapter " + std::to_string(i) + ": " + l);
      }
    }
    if (writes) lines.push_back("flash oracle: more than one adapter changed in one update");
    return lines;
  }
  if (!writes) return lines;
  if (changed.empty()) {
    // A write that changed nothing: some adapter already holds what a write
    // leaves (a run that says "already programmed").
    if (claim != oracle::Claim::Written) return lines;
    for (std::size_t i = 0; i < n; ++i) {
      if (!after[i].empty() && judge(i, before[i], claim).empty()) return lines;
    }
    lines.push_back("flash oracle: the run says written, and no adapter holds what a write leaves");
    return lines;
  }
  const std::size_t i = changed.front();
  for (const std::string& l : judge(i, before[i], claim)) lines.push_back("adapter " + std::to_string(i) + ": " + l);
  return lines;
}

std::vector<std::string> JudgeRunByOracle(const sim::MachineConfig& config, const Arrays& before,
                                          const Arrays& run_before, const simrun::RunOutcome& outcome,
                                          std::span<const std::uint8_t> image) {
  const std::optional<oracle::Claim> claim = ClaimOf(outcome.outcome);
  if (!claim) return {};  // ended before the update said how it went: the run after it is judged
  Arrays after;
  for (const simrun::AdapterEnd& end : outcome.adapters) after.push_back(end.flash ? end.contents : std::vector<std::uint8_t>{});
  return JudgeFlashByOracle(config, before, run_before, after, *claim, image);
}

}  // namespace bbflash::testing
