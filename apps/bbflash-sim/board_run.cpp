#include "bbflash-sim/board_run.h"

#include "bbflash-sim/state_dir.h"
#include <utility>

#include "sim/display_adapter.h"
#include "sim/machine.h"

namespace bbflash::simrun {

namespace {

class NoConsole final : public bbflash::Console {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

BoardRun RunBoard(const CatalogueBoard& board, const BoardRequest& request) {
  BoardRun run;
  sim::Machine machine(board.config);
  StateLock lock;
  if (request.state) {
    if (auto err = lock.Take(*request.state)) return run.problem = "--state " + request.state->string() + ": " + *err, run;
    if (auto err = LoadState(machine, *request.state, &run.notes)) return run.problem = *err, run;
    machine.set_record_durability(StateRecordDurability(*request.state));
  }
  std::vector<std::vector<std::uint8_t>> before;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::FlashPart* part = machine.adapter(i).flash();
    before.push_back(part == nullptr ? std::vector<std::uint8_t>{} : part->array());
  }

  TimelineRecorder recorder;
  recorder.Start(machine);
  NoConsole quiet;
  RecordingConsole console(&quiet, recorder, machine.clock());
  run.outcome = RunOnMachine(machine, request.args, request.payload, console, request.stop, {}, &recorder);
  run.timeline = recorder.timeline();
  std::optional<std::string> state_problem;
  if (request.state) state_problem = SaveState(machine, *request.state, &run.notes);
  if (state_problem) {
    // What the board's files hold is what counts: the run did not happen for them.
    run.outcome.outcome = Outcome::Failed;
  }
  run.cause = CauseOf(run.outcome, FactsOf(machine, std::move(before), request.args, request.payload, state_problem));
  run.outcome.cause = run.cause.keyword;
  run.outcome.cause_text = run.cause.sentence;
  return run;
}

}  // namespace bbflash::simrun
