// Host time of one whole simulated run: the built-in default machine (a
// parallel page-write board updated, a serial board listed) and a serial
// HDCP board (erase, program and verify over the serial controller).

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bbflash-sim/default_machine.h"
#include "bbflash-sim/runner.h"
#include "core/console.h"
#include "image/payload.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace {

using namespace bbflash;

void RunWhole(benchmark::State& state, const sim::MachineConfig& config) {
  sim::Nanos virtual_time = 0;
  for (auto _ : state) {
    sim::Machine machine(config);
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

BENCHMARK(BM_WholeRunDefaultMachine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRunSerialHdcpBoard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
