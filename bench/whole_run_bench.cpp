// Host time of one whole simulated run: the built-in default machine (a
// parallel page-write board updated, a serial board listed) and a serial
// HDCP board (erase, program and verify over the serial controller); and the
// default machine with its trace written (to /dev/null), line by line and
// folded.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bbflash-sim/default_machine.h"
#include "bbflash-sim/runner.h"
#include "core/console.h"
#include "image/payload.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "common/trace.h"

namespace {

using namespace bbflash;

enum class Traced { No, Lines, Folded };

void RunWhole(benchmark::State& state, const sim::MachineConfig& config, Traced traced = Traced::No) {
  sim::Nanos virtual_time = 0;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"), &std::fclose);
  for (auto _ : state) {
    sim::Machine machine(config);
    std::optional<common::FileTrace> file;
    std::optional<common::FoldingTrace> folding;
    if (traced != Traced::No) {
      common::TraceSink* sink = &file.emplace(null.get(), common::FileTrace::FileBuffer);
      if (traced == Traced::Folded) sink = &folding.emplace(*sink);
      machine.set_trace(sink);
    }
    StringConsole console;
    const simrun::RunOutcome outcome = simrun::RunOnMachine(machine, {}, image::PayloadImage(), console);
    benchmark::DoNotOptimize(outcome.adapters.data());
    virtual_time = outcome.virtual_time;
  }
  state.counters["virtual_ms"] = static_cast<double>(virtual_time) / static_cast<double>(sim::Ms);
}

void BM_WholeRunDefaultMachine(benchmark::State& state) { RunWhole(state, simrun::DefaultMachine()); }

void BM_WholeRunSerialHdcpBoard(benchmark::State& state) {
  RunWhole(state, sim::LoadMachineFile(std::filesystem::path(BBFLASH_SOURCE_DIR) / "examples" / "serial_hdcp.toml"));
}

void BM_WholeRunDefaultMachineTraced(benchmark::State& state) {
  RunWhole(state, simrun::DefaultMachine(), Traced::Lines);
}

void BM_WholeRunDefaultMachineTracedFolded(benchmark::State& state) {
  RunWhole(state, simrun::DefaultMachine(), Traced::Folded);
}

BENCHMARK(BM_WholeRunDefaultMachine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRunDefaultMachineTraced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRunDefaultMachineTracedFolded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRunSerialHdcpBoard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
