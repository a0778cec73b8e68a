// Host time of the trace's number formatting: decimals and hex on their own,
// and whole lines written through a trace file (to /dev/null) the way a run
// writes them: access lines, time lines, and runs of same-tick time lines.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/trace.h"

namespace {

using namespace bbflash;

// Numbers of every size, from one digit to the largest, in a fixed order that
// does not repeat one magnitude for long.
std::vector<std::uint64_t> SpreadNumbers(std::size_t count, unsigned max_bits) {
  std::vector<std::uint64_t> values;
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const unsigned bits = 1 + static_cast<unsigned>(i * 7 % max_bits);
    values.push_back(bits >= 64 ? x : x & ((std::uint64_t{1} << bits) - 1));
  }
  return values;
}

using NullFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
NullFile OpenNull() { return {std::fopen("/dev/null", "w"), &std::fclose}; }

void BM_DecimalTo(benchmark::State& state) {
  const std::vector<std::uint64_t> values = SpreadNumbers(1024, 64);
  char buf[24];
  for (auto _ : state) {
    for (const std::uint64_t v : values) {
      benchmark::DoNotOptimize(common::DecimalTo(buf, v).size());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

// The argument is the width: 1, 2 or 4 bytes (the values fit it), or 0 for
// Hex's shortest form of any 32-bit value.
void BM_HexOfWidthTo(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const std::vector<std::uint64_t> values = SpreadNumbers(1024, width == 0 ? 32 : 8 * width);
  char buf[16];
  for (auto _ : state) {
    for (const std::uint64_t v : values) {
      benchmark::DoNotOptimize(common::HexOfWidthTo(buf, static_cast<std::uint32_t>(v), width).size());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

// Byte reads of a ROM window, 15 us apart, as a listing's comparison makes them.
void BM_FileTraceAccess(benchmark::State& state) {
  const NullFile null = OpenNull();
  common::FileTrace trace(null.get(), common::FileTrace::FileBuffer);
  common::Nanos time = 2'370'000'000;
  std::uint32_t address = 0xD0000000u;
  constexpr int Lines = 1024;
  for (auto _ : state) {
    for (int i = 0; i < Lines; ++i) {
      time += 15'000;
      ++address;
      trace.Access(time, "mem-read", "rom", address, 1, address & 0xFFu);
    }
  }
  state.SetItemsProcessed(state.iterations() * Lines);
}

// Lines with their fields given, at times from well below a millisecond to
// many seconds.
void BM_FileTraceLine(benchmark::State& state) {
  const NullFile null = OpenNull();
  common::FileTrace trace(null.get(), common::FileTrace::FileBuffer);
  const std::vector<std::uint64_t> times = SpreadNumbers(1024, 40);
  for (auto _ : state) {
    for (const std::uint64_t t : times) trace.Line(t, "wait-ms", "", "", "1");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
}

// A poll of the time of day stepped over in one go: the same line at times a
// few microseconds apart.
void BM_FileTraceRepeat(benchmark::State& state) {
  const NullFile null = OpenNull();
  common::FileTrace trace(null.get(), common::FileTrace::FileBuffer);
  common::Nanos time = 1'000'000'000;
  constexpr std::uint64_t Lines = 1024;
  for (auto _ : state) {
    trace.Repeat(time, 15'000, Lines, "time", "", "", "09:00:00.00");
    time += Lines * 15'000;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Lines));
}

BENCHMARK(BM_DecimalTo);
BENCHMARK(BM_HexOfWidthTo)->Arg(0)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_FileTraceAccess);
BENCHMARK(BM_FileTraceLine);
BENCHMARK(BM_FileTraceRepeat);

}  // namespace

BENCHMARK_MAIN();
