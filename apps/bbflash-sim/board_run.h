#pragma once
// One board of a catalogue run: its own simulated PC, its own state (fresh,
// or a directory of its own), its updater text kept line by line with the
// virtual time each line was printed. Nothing is shared with the other boards
// but what is only read (the image, the updater's arguments), so boards run
// on as many threads as asked.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bbflash-sim/catalogue.h"
#include "bbflash-sim/causes.h"
#include "bbflash-sim/runner.h"
#include "bbflash-sim/timeline.h"

namespace bbflash::simrun {

struct BoardRequest {
  std::vector<std::string> args;         // the updater's
  std::span<const std::uint8_t> payload;  // the image
  std::optional<std::filesystem::path> state;  // the board's own state directory
  const volatile std::sig_atomic_t* stop = nullptr;
};

struct BoardRun {
  RunOutcome outcome;
  Cause cause;
  Timeline timeline;
  std::vector<std::string> notes;        // what loading and saving the state said
  std::optional<std::string> problem;    // the state could not be taken or loaded: the board did not run
};

[[nodiscard]] BoardRun RunBoard(const CatalogueBoard& board, const BoardRequest& request);

}  // namespace bbflash::simrun
