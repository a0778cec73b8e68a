// The progress hook of the run state: the write loops tell how far they have
// got, in order, ending at their totals, and listening changes nothing the
// updater prints or writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/console.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "image/payload.h"
#include "config/builtin_config.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace bbflash {
namespace {

// One report as the hook received it: the phase, how far it has got and that phase's total.
struct Step {
  ProgressPhase phase;
  std::uint32_t done;
  std::uint32_t total;
};

// What one run leaves: the console text, adapter 0's array after the run, and every report in
// arrival order (empty when nothing listened).
struct HookedRun {
  std::string console;
  std::vector<std::uint8_t> flash;
  std::vector<Step> steps;
};

// Runs an example machine with only the program name as argv and the built-in image and config; a
// MachineReset is caught so a run that ends in a restart still yields its console and flash.
HookedRun RunExample(const char* file, bool listen) {
  sim::Machine machine(sim::LoadMachineFile(std::filesystem::path(BBFLASH_SOURCE_DIR) / "examples" / file));
  StringConsole console;
  RunState rs(machine, console);
  rs.payload = image::PayloadImage();
  rs.config_text = config::BuiltinConfigText();
  flow::UseRealRoutines(rs);
  HookedRun run;
  if (listen) {
    // Captures `run` by reference; the hook is only called inside RunMainSequence, while `run` is
    // still alive.
    rs.flow.progress = [&run](ProgressPhase p, std::uint32_t done, std::uint32_t total) {
      run.steps.push_back({p, done, total});
    };
  }
  const char* argv[] = {"bbflash", nullptr};
  machine.StartRun();
  try {
    (void)flow::RunMainSequence(rs, 1, argv);
  } catch (const sim::MachineReset&) {
  }
  run.console = console.text();
  if (sim::FlashPart* part = machine.adapter(0).flash()) {
    part->Settle();
    run.flash = part->array();
  }
  return run;
}

TEST(ProgressHook, WritesReportInOrderToTheirTotalAndListeningChangesNothing) {
  struct Case {
    const char* example;
    std::vector<ProgressPhase> phases;  // in the order they begin
  };
  const Case cases[] = {
      {"default.toml", {ProgressPhase::Write, ProgressPhase::Verify}},
      {"serial_hdcp.toml", {ProgressPhase::Erase, ProgressPhase::Write, ProgressPhase::Verify}},
  };
  for (const Case& c : cases) {
    // The same example is run twice, once without a listener and once with one, so any difference
    // in console or flash comes from listening.
    const HookedRun quiet = RunExample(c.example, false);
    const HookedRun heard = RunExample(c.example, true);
    EXPECT_EQ(heard.console, quiet.console) << c.example;
    EXPECT_EQ(heard.flash, quiet.flash) << c.example;
    ASSERT_FALSE(heard.steps.empty()) << c.example;

    std::vector<ProgressPhase> began;
    std::uint32_t last_done = 0;
    for (const Step& s : heard.steps) {
      // A phase counts as begun whenever it differs from the previous report's, and `last_done`
      // restarts at 0. A phase that came back after another would be listed twice and fail the
      // comparison below.
      if (began.empty() || began.back() != s.phase) {
        began.push_back(s.phase);
        last_done = 0;
      }
      EXPECT_LE(s.done, s.total) << c.example;
      EXPECT_GE(s.done, last_done) << c.example;  // never goes back within a phase
      last_done = s.done;
    }
    EXPECT_EQ(began, c.phases) << c.example;
    // The last report must be the verify phase at its total.
    const Step& end = heard.steps.back();
    EXPECT_EQ(end.phase, ProgressPhase::Verify) << c.example;
    EXPECT_EQ(end.done, end.total) << c.example;  // everything verified
  }
}

}  // namespace
}  // namespace bbflash
