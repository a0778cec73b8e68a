/*
 * Runs one catalogue board on a machine of its own and reports its outcome, cause, timeline and
 * state notes. With a state directory it takes the lock, loads the state and sets record
 * durability before the run, then saves the state after it. Before the run it gathers the cause
 * facts: the image's device id, whether the first updater argument is "-f", and each adapter's
 * flash contents. The updater runs through a RecordingConsole, which timestamps lines into the
 * recorder. CauseOf combines the outcome with those facts.
 */
#include "bbflash-sim/board_run.h"

#include "bbflash-sim/state_dir.h"
#include "image_check/image_check.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"

namespace bbflash::simrun {

namespace {

// Discards text; the RecordingConsole built on it still records every line.
class NoConsole final : public bbflash::Console {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

BoardRun RunBoard(const CatalogueBoard& board, const BoardRequest& request) {
  BoardRun run;
  sim::Machine machine(board.config);
  // Declared at function scope so the lock is held through the run and the save, and released on
  // every return.
  StateLock lock;
  if (request.state) {
    if (auto err = lock.Take(*request.state)) return run.problem = "--state " + request.state->string() + ": " + *err, run;
    if (auto err = LoadState(machine, *request.state, &run.notes)) return run.problem = *err, run;
    machine.set_record_durability(StateRecordDurability(*request.state));
  }
  CauseFacts facts;
  facts.image_device_id = image::CheckCarriedImage(request.payload).device_id;
  facts.forced = !request.args.empty() && request.args.front() == "-f";
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::FlashPart* part = machine.adapter(i).flash();
    // An adapter without a flash part gets an empty vector, so `before` stays indexed like the
    // adapters.
    facts.before.push_back(part == nullptr ? std::vector<std::uint8_t>{} : part->array());
  }

  TimelineRecorder recorder;
  recorder.Start(machine);
  NoConsole quiet;
  RecordingConsole console(&quiet, recorder, machine.clock());
  run.outcome = RunOnMachine(machine, request.args, request.payload, console, request.stop, {}, &recorder);
  run.timeline = recorder.timeline();
  facts.records_kept = !machine.records().empty();
  if (request.state) {
    if (auto err = SaveState(machine, *request.state, &run.notes)) facts.state_problem = *err;
  }
  if (facts.state_problem) {
    // What the board's files hold is what counts: the run did not happen for them.
    run.outcome.outcome = Outcome::Failed;
  }
  run.cause = CauseOf(run.outcome, facts);
  return run;
}

}  // namespace bbflash::simrun
