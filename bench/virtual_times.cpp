// Prints, for every example machine and for both clocks ("dos": the 55 ms
// timer tick; "fine": 1 ms), how the run ended and its virtual times: until
// the update starts (the listing), the update itself (until the completion
// text, or until the update restarted the machine), and the whole run (which
// includes the wait for a key).
//
//   build/bench/bench/virtual_times [examples-dir]

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "bbflash-sim/runner.h"
#include "core/console.h"
#include "image/payload.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace {

using namespace bbflash;
namespace fs = std::filesystem;

double Seconds(sim::Nanos t) { return static_cast<double>(t) / static_cast<double>(sim::Sec); }

// Notes the virtual time of the first text that starts the update and of the
// completion text.
class TimingConsole final : public Console {
 public:
  explicit TimingConsole(const sim::VirtualClock& clock) : clock_(clock) {}
  void Write(std::string_view text) override {
    if (!update_start_ && (text == "Parallel ROM\n" || text == "Serial ROM\n")) {
      update_start_ = clock_.now();
    }
    if (!completion_ && text.find("is now up-to-date") != std::string_view::npos) completion_ = clock_.now();
  }
  std::optional<sim::Nanos> update_start_;
  std::optional<sim::Nanos> completion_;

 private:
  const sim::VirtualClock& clock_;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(BBFLASH_SOURCE_DIR) / "examples";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".toml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::printf("%-20s %-5s %-8s %10s %10s %10s\n", "machine", "clock", "ended", "listing s", "update s", "run s");
  for (const fs::path& file : files) {
    for (const sim::ClockKind clock : {sim::ClockKind::Dos, sim::ClockKind::Fine}) {
      sim::MachineConfig config;
      try {
        config = sim::LoadMachineFile(file);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
      config.clock = clock;
      sim::Machine machine(config);
      TimingConsole console(machine.clock());
      const simrun::RunOutcome outcome = simrun::RunOnMachine(machine, {}, image::PayloadImage(), console);
      const sim::Nanos end = outcome.virtual_time;
      const sim::Nanos start = console.update_start_.value_or(end);
      const sim::Nanos done = console.completion_.value_or(end);
      std::printf("%-20s %-5s %-8s %10.3f %10.3f %10.3f\n", file.filename().string().c_str(),
                  clock == sim::ClockKind::Dos ? "dos" : "fine", simrun::EndedName(outcome.ended), Seconds(start),
                  Seconds(done - start), Seconds(end));
    }
  }
  return 0;
}
