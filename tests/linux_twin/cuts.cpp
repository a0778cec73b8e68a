/*
 * Runs power-cut experiments. An uncut run is traced to find when the updater worked on the part
 * and touched the backup directory, and those moments become cut times. Each cut is replayed as a
 * forked run, then a power-up with what the parts kept, then a second bbflash run on the same
 * root. Flash windows are compared with a machine built from the same config that no run touches,
 * to count changed bytes outside the written range. The second run's status and text decide
 * whether it claimed success or failure; that claim and the flash arrays before, at and after the
 * cut go to the oracle.
 */
#include "linux_twin/cuts.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

#include "image/payload.h"
#include "linux_twin/twin.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "support/oracle_judge.h"
#include "common/trace.h"

namespace bbflash::twin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Nanos;

// Bytes counted from board.hdcp_begin for hdcp_lost: 0x400 is 1024 bytes, so a begin of 0x7C00
// covers 0x7C00 up to 0x7FFF.
constexpr std::uint32_t HdcpAreaSize = 0x400;

// ROM window writes, and the serial controller's control and command writes
// that do work on the part (not the status polls of a wait).
class ActivityTrace final : public common::TraceSink {
 public:
  // Text lines carry no access, so they are dropped; only Access feeds times.
  void Line(Nanos, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address, unsigned,
              std::uint32_t value) override {
    // Only writes count, so no read can ever mark activity.
    if (op != "mem-write") return;
    const bool rom = space == "rom";
    // Register offsets are compared on the low 17 bits, so 0x401C0 and 0x1C0 both match the
    // control register.
    const bool control = space == "regs" && (address & 0x1FFFFu) == 0x1C0;
    const bool command = space == "regs" && (address & 0x1FFFFu) == 0x1C4;
    if (!rom && !control && !command) return;
    if (control && value == 0x09000010) return;
    // Bits 16 to 23 of the command are tested: 0x00051234 gives 0x05 and is skipped, 0x00021234
    // gives 0x02 and is kept.
    if (command && ((value >> 16) & 0xFF) == 0x05) return;
    times.push_back(time);
  }
  std::vector<Nanos> times;
};

// One window per adapter, in adapter order, so KeptLost can pair start[i] with now[i].
std::vector<Bytes> Views(sim::Machine& m) {
  std::vector<Bytes> v;
  for (std::size_t i = 0; i < m.adapter_count(); ++i) v.push_back(WindowView(m, i));
  return v;
}

// Counts positions in [from, to) that differ, stopping at the shorter vector; from >= to gives 0.
// With from 2, to 6 and sizes 4 and 8, only positions 2 and 3 are compared.
std::uint32_t CountDiffering(const Bytes& a, const Bytes& b, std::uint32_t from, std::uint32_t to) {
  std::uint32_t n = 0;
  for (std::uint32_t i = from; i < to && i < a.size() && i < b.size(); ++i) n += a[i] != b[i] ? 1 : 0;
  return n;
}

// With a 3-byte image and length 5, bytes 0 to 2 must match the image and bytes 3 and 4 must read
// 0xFF; a view shorter than length fails at once.
bool HoldsImage(const Bytes& view, std::uint32_t length) {
  const auto image = image::PayloadImage();
  if (view.size() < length) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    if (view[i] != (i < image.size() ? image[i] : std::uint8_t{0xFF})) return false;
  }
  return true;
}

// Outside adapter 0's written range, and all of every other adapter.
std::uint32_t KeptLost(const Board& board, const std::vector<Bytes>& start, const std::vector<Bytes>& now,
                       std::uint32_t* hdcp) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < start.size(); ++i) {
    // Adapter 0 is checked only from write_length up, since the update may rewrite what lies
    // below; every other adapter is checked from 0.
    const std::uint32_t from = i == 0 ? board.write_length : 0;
    n += CountDiffering(start[i], now[i], from, static_cast<std::uint32_t>(start[i].size()));
  }
  // A hdcp_begin of 0 means the board has no HDCP area and gives 0; the area is looked for in
  // adapter 0 only.
  if (hdcp != nullptr) {
    *hdcp = board.hdcp_begin == 0 ? 0 : CountDiffering(start[0], now[0], board.hdcp_begin, board.hdcp_begin + HdcpAreaSize);
  }
  return n;
}

}  // namespace

const char* CutEndName(CutEnd end) {
  switch (end) {
    case CutEnd::Recovered: return "recovered";
    case CutEnd::SaidFailed: return "said failed";
    case CutEnd::Lost: return "lost";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::vector<Nanos> ActivityTimes(const Board& board, Nanos* run_time, std::vector<Nanos>* file_times) {
  // A fresh machine per call, so the trace covers one whole uncut update.
  sim::Machine machine(ConfigOf(board));
  ActivityTrace trace;
  // Only MemWrite accesses reach the sink, the same kind ActivityTrace filters for.
  machine.set_trace(&trace, common::KindBit(common::TraceKind::MemWrite));
  TwinRoot root;
  const TwinRun run = RunTwin(machine, root, UpdateArgs());
  // The trace is detached before it goes out of scope at return.
  machine.set_trace(nullptr);
  if (run_time != nullptr) *run_time = run.virtual_time;
  // Each matching call pushes its own start and then the next call's start, so file_times comes in
  // pairs; a matching last call pushes one entry only.
  if (file_times != nullptr) {
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
      const std::string& w = run.calls[i].what;
      // The prefix matches the directory as well as files in it, e.g. "fsync /backup" and "rename
      // /backup/x.tmp".
      const bool file = w.starts_with("fsync /backup") || w.starts_with("rename /backup") ||
                        w.starts_with("unlink /backup");
      if (!file) continue;
      file_times->push_back(run.calls[i].at);
      // When the call was through: the next call's time.
      if (i + 1 < run.calls.size()) file_times->push_back(run.calls[i + 1].at);
    }
  }
  return trace.times;
}

std::vector<Nanos> CutTimes(const Board& board, std::size_t even, std::size_t per_burst, std::size_t bursts) {
  Nanos end = 0;
  std::vector<Nanos> files;
  const std::vector<Nanos> t = ActivityTimes(board, &end, &files);
  // A set keeps the moments sorted and drops duplicates, such as an even moment that falls on a
  // burst's end.
  std::set<Nanos> at;
  // Steps over (start, end) pairs; a trailing unpaired start is skipped. Each pair gives a cut 1
  // µs after its start, one halfway, and one 1 µs after its end.
  for (std::size_t i = 0; i + 1 < files.size(); i += 2) {
    const Nanos s = files[i], e = files[i + 1];
    at.insert(s + 1000);
    at.insert(s + (e - s) / 2);
    at.insert(e + 1000);
  }
  // even 2 over a 90 ms run gives 30 ms and 60 ms; the run's end itself is never taken.
  for (std::size_t i = 1; i <= even; ++i) at.insert(end * i / (even + 1));
  // The bursts: writes less than 1 ms apart.
  constexpr Nanos Gap = 1 * sim::Ms;
  std::vector<std::pair<Nanos, Nanos>> spans;
  // Write times 0, 0.4, 0.9 and 3 ms give spans [0, 0.9] and [3, 3]; a lone write is a span whose
  // start and end are equal.
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    while (j + 1 < t.size() && t[j + 1] - t[j] < Gap) ++j;
    spans.emplace_back(t[i], t[j]);
    i = j + 1;
  }
  std::vector<std::size_t> chosen;
  // A bursts of 0, or one at least the span count, takes every span; no spans leaves chosen empty.
  if (bursts == 0 || bursts >= spans.size()) {
    for (std::size_t i = 0; i < spans.size(); ++i) chosen.push_back(i);
  } else {
    // Indices spread from the first span to the last: 4 bursts over 10 spans pick 0, 3, 6 and 9. A
    // bursts of 1 picks span 0, as the divisor is clamped to 1.
    for (std::size_t k = 0; k < bursts; ++k) chosen.push_back(k * (spans.size() - 1) / std::max<std::size_t>(bursts - 1, 1));
  }
  constexpr Nanos After[] = {500, 5 * sim::Us, 50 * sim::Us, 500 * sim::Us, 3 * sim::Ms, 20 * sim::Ms,
                             200 * sim::Ms, 1000 * sim::Ms};
  for (const std::size_t k : chosen) {
    const auto [s, e] = spans[k];
    // Moments after a burst stop before the next burst starts, or before the run's end for the
    // last one.
    const Nanos next = k + 1 < spans.size() ? spans[k + 1].first : end;
    at.insert(s + 1);
    // per_burst 3 over a 400 ns burst adds s+100, s+200 and s+300.
    for (std::size_t p = 1; p <= per_burst; ++p) at.insert(s + (e - s) * p / (per_burst + 1));
    at.insert(e);
    for (const Nanos d : After) {
      if (e + d < next) at.insert(e + d);
    }
  }
  return {at.begin(), at.end()};
}

CutResult CutAndRunAgain(const Board& board, Nanos at) {
  CutResult r;
  r.at = at;
  sim::MachineConfig config = ConfigOf(board);
  // The baseline machine is built before power_loss_at is set and no run touches it.
  sim::Machine untouched(config);
  const std::vector<Bytes> start = Views(untouched);
  const std::vector<Bytes> start_arrays = FlashArrays(untouched);

  config.power_loss_at = at;
  sim::Machine first(config);
  TwinRoot root;
  const TwinRun cut = RunForked(first, root, UpdateArgs());
  // A cut time after the run ended leaves power_lost false; the cut test skips such results.
  r.cut = cut.power_lost;
  r.first_err = cut.err;
  // Measured on first before the second run, so a loss the second run later repairs still shows
  // here.
  r.in_window = KeptLost(board, start, Views(first), nullptr) != 0;

  // Powered up again with what the parts kept, and bbflash once more on the
  // same backup directory.
  const std::unique_ptr<sim::Machine> second = PoweredUpAgain(config, first);
  // The arrays as powered up, given to the oracle as the flash at the cut.
  const std::vector<Bytes> at_cut = FlashArrays(*second);
  // Same root, so the second run finds the backup directory the cut left behind.
  const TwinRun again = RunTwin(*second, root, UpdateArgs());
  r.second_status = again.status;
  r.second_out = again.out;
  r.second_err = again.err;
  const std::vector<Bytes> after = Views(*second);
  r.kept_lost = KeptLost(board, start, after, &r.hdcp_lost);

  const std::string text = again.out + again.err;
  // A nonzero status or either failure phrase counts as a failure claim and rules out a success
  // claim.
  const bool said_failed = again.status != 0 || text.find("was not updated") != std::string::npos ||
                           text.find("did not succeed") != std::string::npos;
  const bool said_done = !said_failed && (text.find("is now up-to-date") != std::string::npos ||
                                          text.find("Rom already programmed.") != std::string::npos);
  // With neither claim the oracle is not asked, and the end below is Lost.
  if (said_done || said_failed) {
    r.oracle = testing::JudgeFlashByOracle(config, start_arrays, at_cut, FlashArrays(*second),
                                           said_done ? oracle::Claim::Written : oracle::Claim::Failed,
                                           image::PayloadImage());
  }
  // Recovered needs all four: a success claim, no kept byte lost, no oracle line, and the image in
  // adapter 0's written range.
  if (said_done && r.kept_lost == 0 && r.oracle.empty() && HoldsImage(after[0], board.write_length)) {
    r.end = CutEnd::Recovered;
  } else if (said_failed && !said_done) {
    r.end = CutEnd::SaidFailed;
  } else {
    r.end = CutEnd::Lost;
  }
  return r;
}

}  // namespace bbflash::twin
