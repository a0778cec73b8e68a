/*
 * Measures how the updater copes with power loss. For each board kind it builds a one-adapter
 * machine as TOML, and an uncut run with an ActivityTrace picks the cut moments. For each moment,
 * Cut runs the machine cut, carries the flash array and record store into a fresh machine, runs
 * again, and compares the part, the console text and the flash oracle's lines with the start.
 * Summarise folds the CutResults into a SweepRow, which TableHeader and TableLine print as a
 * Markdown table. Comparisons use the window view, so write_length and hdcp_begin are offsets in
 * window order whatever the wiring.
 */
#include "support/power_sweep.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "image/payload.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "common/trace.h"
#include "support/machine_toml.h"
#include "support/oracle_judge.h"
#include "support/sim_run.h"

namespace bbflash::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Nanos;

// Byte length of the HDCP area: 0xFC00 + 0x400 ends at 0x10000.
constexpr std::uint32_t HdcpAreaSize = 0x400;

// A machine with one adapter at bus 1, device 0; `extra` holds its contents
// and any further keys.
std::string Board(unsigned device_id, unsigned subsystem, int strap, const char* flash, const toml::table& extra) {
  // The machine holds this one adapter, so the rest of the file reaches it as index 0; Merged lets
  // extra add keys or override these ones.
  const toml::table adapter{{"bus", 1}, {"device", 0}, {"device_id", device_id},
                            {"subsystem", subsystem}, {"strap", strap}, {"flash", flash}};
  return MachineToml(toml::table{{"key_at_ms", 0}, {"max_virtual_s", 120}}, {Merged(adapter, extra)});
}

// Kinds uses Owned for every updated kind and NotOwned for every listed-only kind.
constexpr unsigned Owned = 0x00014244;
constexpr unsigned NotOwned = 0x00011234;
constexpr const char* OlderBios = "scenarios/roms/older_bios_128k.bin";
constexpr const char* RandomRom = "scenarios/roms/random_128k.bin";

// Records when the updater wrote to the ROM window or to the serial
// controller's registers: the bursts of command and data cycles.
class ActivityTrace final : public common::TraceSink {
 public:
  // Only memory writes count, and only those to a "rom:" target or to the two register targets
  // ending in 1C0 and 1C4. CutTimes measures the gaps between consecutive entries.
  void Line(Nanos time, std::string_view op, std::string_view target, std::string_view,
            std::string_view value) override {
    if (op != "mem-write") return;
    const bool rom = target.starts_with("rom:");
    const bool control = target.starts_with("regs:") && target.ends_with("1C0");
    const bool command = target.starts_with("regs:") && target.ends_with("1C4");
    if (!rom && !control && !command) return;
    // The status polls of a serial wait are not work on the part.
    const auto v = static_cast<std::uint32_t>(std::strtoul(std::string(value).c_str(), nullptr, 16));
    if (control && v == 0x09000010) return;
    if (command && ((v >> 16) & 0xFF) == 0x05) return;
    times.push_back(time);
  }
  std::vector<Nanos> times;
};

// The part's array as the window shows it (window offset order and data).
Bytes WindowView(const sim::MachineConfig& config, const Bytes& array) {
  // view[w] is what reading window offset w returns, so with permuted wiring a byte's position and
  // value can differ from the raw array; the modulo keeps a mapped address inside the array.
  const sim::BoardWiring wiring = sim::BoardWiring::For(config.adapters.at(0).wiring);
  Bytes view(array.size());
  for (std::uint32_t w = 0; w < array.size(); ++w) {
    view[w] = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
  }
  return view;
}

// A separate machine, never run, yields the flash array the machine file loads.
Bytes StartArray(const sim::MachineConfig& config) {
  sim::Machine machine(config);
  return machine.adapter(0).flash()->array();
}

// Bytes past the end of either array are not counted; e.g. from 0xFC00 to 0x10000 compares the
// 1024 HDCP bytes.
std::uint32_t CountDiffering(const Bytes& a, const Bytes& b, std::uint32_t from, std::uint32_t to) {
  std::uint32_t n = 0;
  for (std::uint32_t i = from; i < to && i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) ++n;
  }
  return n;
}

// The first length bytes must equal the payload, followed by 0xFF for any offset past the
// payload's end.
bool HoldsImage(const Bytes& view, std::uint32_t length) {
  const auto image = image::PayloadImage();
  if (view.size() < length) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint8_t want = i < image.size() ? image[i] : std::uint8_t{0xFF};
    if (view[i] != want) return false;
  }
  return true;
}

// Virtual nanoseconds as milliseconds with three decimals: 1500000 gives "1.500".
std::string Ms(Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(t) / 1e6);
  return text;
}

}  // namespace

// Updated kinds with an HDCP area have write_length equal to hdcp_begin, so that area lies among
// the kept bytes. Listed-only kinds have write_length 0, so every byte is kept; the last one keeps
// an hdcp_begin so its HDCP losses are counted too.
std::vector<SweepKind> Kinds() {
  return {
      {"page-write AT29C010A", Board(0x0501, Owned, 4, "AT29C010A", toml::table{{"contents", OlderBios}}), true,
       0x10000, 0},
      {"byte-program SST39SF010, HDCP chip",
       Board(0x0531, Owned, 4, "SST39SF010", toml::table{{"contents", OlderBios}}), true, 0xFC00, 0xFC00},
      {"permuted page-write AT29C010A, HDCP chip",
       Board(0x0531, Owned, 4, "AT29C010A", toml::table{{"contents", OlderBios}, {"wiring", "permuted"}}), true,
       0xFC00, 0xFC00},
      {"serial opcode M25P10, HDCP chip", Board(0x0531, Owned, 11, "M25P10", toml::table{{"contents", OlderBios}}),
       true, 0x1FC00, 0x1FC00},
      {"serial controller AT45DB011, HDCP chip",
       Board(0x0531, Owned, 10, "AT45DB011", toml::table{{"contents", OlderBios}}), true, 0x1FC00, 0x1FC00},
      {"listed only: permuted W29EE011, protection off",
       Board(0x0501, NotOwned, 4, "W29EE011",
             toml::table{{"contents", RandomRom}, {"wiring", "permuted"}, {"protected", false}}),
       false, 0, 0},
      {"listed only: AT29C010A, protection off",
       Board(0x0501, NotOwned, 4, "AT29C010A", toml::table{{"contents", RandomRom}, {"protected", false}}), false, 0,
       0},
      {"listed only: serial M25P10 taking the probe, HDCP chip",
       Board(0x0531, NotOwned, 11, "M25P10",
             toml::table{{"contents", OlderBios}, {"faults", toml::table{{"unprotectable", true}}}}),
       false, 0, 0x1FC00},
  };
}

// One uncut run with the demonstration payload; its virtual time is the span the cuts are spread
// over.
Nanos UncutRunTime(const SweepKind& kind) {
  return testing::RunMachine(MachineFromToml(kind.machine_toml)).outcome.virtual_time;
}

std::vector<Nanos> CutTimes(const SweepKind& kind, std::size_t even) {
  const sim::MachineConfig config = MachineFromToml(kind.machine_toml);
  ActivityTrace trace;
  const FinishedRun run = testing::RunMachine(config, {}, {}, &trace);
  const Nanos end = run.outcome.virtual_time;
  std::set<Nanos> at;
  // These cuts split the run into even+1 equal parts: end 10 s with even 4 gives 2, 4, 6 and 8 s.
  // The set drops duplicates and sorts.
  for (std::size_t i = 1; i <= even; ++i) at.insert(end * i / (even + 1));
  // Just after every burst that a long quiet spell follows (an erase, a probe
  // settling), at spreading distances into it.
  constexpr Nanos Offsets[] = {1 * sim::Us,   20 * sim::Us,  200 * sim::Us, 1 * sim::Ms,   3 * sim::Ms,
                               8 * sim::Ms,   30 * sim::Ms,  100 * sim::Ms, 300 * sim::Ms, 700 * sim::Ms,
                               1200 * sim::Ms, 1700 * sim::Ms, 2500 * sim::Ms};
  const std::vector<Nanos>& t = trace.times;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const Nanos gap = t[i + 1] - t[i];
    // (a page write's poll pause is shorter; evenly spread cuts cover those)
    if (gap < 200 * sim::Ms) continue;
    for (const Nanos d : Offsets) {
      if (d < gap) at.insert(t[i] + d);
    }
  }
  return {at.begin(), at.end()};
}

CutResult Cut(const SweepKind& kind, Nanos at, std::optional<Nanos> second_cut) {
  CutResult r;
  r.at = at;
  sim::MachineConfig config = MachineFromToml(kind.machine_toml);
  // Read before power_loss_at is set, so it is the flash the sweep starts from.
  const Bytes start_array = StartArray(config);
  const Bytes start = WindowView(config, start_array);
  config.power_loss_at = at;
  const FinishedRun first = testing::RunMachine(config);
  // When the run finished before the cut time, the later runs still happen, but Summarise skips
  // the result.
  r.cut_happened = first.outcome.ended == simrun::Ended::PowerLoss;
  const Bytes at_cut = WindowView(config, first.outcome.adapters.at(0).contents);

  // The next run finds the part and the record store as the cut left them;
  // when it is cut too, the run after it does.
  std::vector<std::uint8_t> contents = first.outcome.adapters.at(0).contents;
  // Only the flash array and the record store pass to the next run; each new Machine starts
  // everything else afresh.
  std::map<std::string, std::vector<std::uint8_t>> records = first.records;
  if (second_cut) {
    config.power_loss_at = *second_cut;
    sim::Machine cut(config);
    cut.adapter(0).flash()->array() = contents;
    cut.records() = records;
    StringConsole ignored;
    (void)simrun::RunOnMachine(cut, {}, image::PayloadImage(), ignored);
    contents = cut.adapter(0).flash()->array();
    records = cut.records();
  }
  config.power_loss_at.reset();
  sim::Machine machine(config);
  machine.adapter(0).flash()->array() = contents;
  machine.records() = records;
  StringConsole console;
  const simrun::RunOutcome second = simrun::RunOnMachine(machine, {}, image::PayloadImage(), console);
  r.second_console = console.text();
  const Bytes after = WindowView(config, second.adapters.at(0).contents);
  const std::vector<Bytes> end_arrays = {second.adapters.at(0).contents};

  const auto size = static_cast<std::uint32_t>(start.size());
  // Kept bytes run from write_length to the end for updated kinds and cover the whole part for
  // listed ones; e.g. write_length 0x10000 on a 0x20000-byte part compares 0x10000-0x1FFFF.
  const std::uint32_t kept_from = kind.updated ? kind.write_length : 0;
  r.in_window = CountDiffering(start, at_cut, kept_from, size) != 0;
  r.kept_lost = CountDiffering(start, after, kept_from, size);
  // With hdcp_begin 0 the kind has no HDCP area, and hdcp_lost stays 0.
  if (kind.hdcp_begin != 0) r.hdcp_lost = CountDiffering(start, after, kind.hdcp_begin, kind.hdcp_begin + HdcpAreaSize);

  const std::string& text = r.second_console;
  // Failure is recognised only by these console phrases; any other failure text leaves said_failed
  // false.
  const bool said_failed = text.find("was not updated") != std::string::npos ||
                           text.find("not restored") != std::string::npos ||
                           text.find("could not be restored") != std::string::npos;
  if (kind.updated) {
    // A verified update restarts the machine from inside the update; the
    // completion text shows only when the restart comes back.
    const bool said_done = !said_failed && (text.find("is now up-to-date") != std::string::npos ||
                                            second.ended == simrun::Ended::Restart);
    if (said_done) {
      // before is the sweep's start (what a write keeps) and run_before is the flash at the final
      // run's start.
      r.oracle = JudgeFlashByOracle(config, {start_array}, {contents}, end_arrays, oracle::Claim::Written,
                                    image::PayloadImage());
    }
    // Recovered needs all four: success said, no kept byte changed, the oracle silent, and the
    // written range holding the image. Success said with any one missing is Lost, as is saying
    // neither success nor failure.
    if (said_done && r.kept_lost == 0 && r.oracle.empty() && HoldsImage(after, kind.write_length)) {
      r.end = CutEnd::Recovered;
    } else if (said_done) {
      r.end = CutEnd::Lost;
    } else {
      r.end = said_failed ? CutEnd::SaidFailed : CutEnd::Lost;
    }
  } else {
    // A board only listed ends as it started.
    r.oracle = JudgeFlashByOracle(config, {start_array}, {start_array}, end_arrays, oracle::Claim::Untouched,
                                  image::PayloadImage());
    const bool kept = r.kept_lost == 0 && r.oracle.empty();
    // An unchanged board counts as recovered whatever the console said.
    r.end = kept ? CutEnd::Recovered : said_failed ? CutEnd::SaidFailed : CutEnd::Lost;
  }
  return r;
}

SweepRow Summarise(const SweepKind& kind, const std::vector<CutResult>& cuts) {
  SweepRow row;
  row.kind = kind.name;
  for (const CutResult& c : cuts) {
    // A cut that never happened counts nowhere, not even in tried.
    if (!c.cut_happened) continue;
    ++row.tried;
    // HDCP losses add up over all cuts, whatever their end.
    row.hdcp_bytes_lost += c.hdcp_lost;
    switch (c.end) {
      case CutEnd::Recovered: ++row.recovered; break;
      case CutEnd::SaidFailed: ++row.said_failed; break;
      case CutEnd::Lost:
        // first_lost starts at 0, so the first losing cut sets it before the min applies; cuts
        // need not arrive in time order.
        if (row.lost == 0) row.first_lost = c.at;
        row.last_lost = std::max(row.last_lost, c.at);
        row.first_lost = std::min(row.first_lost, c.at);
        ++row.lost;
        if (!c.in_window) ++row.lost_outside_window;
        break;
    }
  }
  return row;
}

std::string TableHeader() {
  return "| board kind | cuts | recovered | said failed | lost | lost outside the window | HDCP bytes lost | "
         "losing cuts (ms) |\n|---|---|---|---|---|---|---|---|\n";
}

std::string TableLine(const SweepRow& row) {
  char text[512];
  const std::string span =
      row.lost == 0 ? std::string("-")
                    : Ms(row.first_lost) + " - " + Ms(row.last_lost) + " (" + Ms(row.last_lost - row.first_lost) +
                          " wide)";
  // snprintf cuts a line longer than the buffer short instead of overrunning it.
  std::snprintf(text, sizeof text, "| %s | %zu | %zu | %zu | %zu | %zu | %llu | %s |\n", row.kind.c_str(), row.tried,
                row.recovered, row.said_failed, row.lost, row.lost_outside_window,
                static_cast<unsigned long long>(row.hdcp_bytes_lost), span.c_str());
  return text;
}

}  // namespace bbflash::testing
