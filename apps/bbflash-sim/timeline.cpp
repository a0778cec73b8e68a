/*
 * Builds a Timeline of one simulated run from observer callbacks. Start snapshots each flashed
 * adapter's array and works out which of its bytes lie outside the written range. BeforeCall
 * decides when to Look, and each Look compares those bytes with the snapshot to open or close risk
 * windows. Phase, Wait, Record and Console append spans and lines as they come, and Ended closes
 * whatever is still open, so Start must come first and Ended last.
 */
#include "bbflash-sim/timeline.h"

#include <algorithm>
#include <cstring>

#include "config/device_ids.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"

namespace bbflash::simrun {

namespace {

constexpr sim::Nanos BusyLook = sim::Ms;       // while a part's counters move
constexpr sim::Nanos IdleLook = 16 * sim::Ms;  // otherwise
constexpr std::uint32_t FirstBlock = 0x10000;  // the most the update writes
constexpr std::uint32_t HdcpStart = 0xFC00;    // where the HDCP chips' own area begins

std::uint64_t Moves(const sim::FlashCounters& c) { return c.bytes_programmed + c.pages_programmed + c.erases; }

// The part addresses of the board's own bytes (window offsets from the end of
// the written range to the end of the part, through the board's wiring), as
// runs of consecutive addresses.
std::vector<std::pair<std::uint32_t, std::uint32_t>> OwnRuns(const sim::DisplayAdapter& a, std::uint32_t size) {
  const bool hdcp = IsHdcpDevice(a.config().device_id);
  // When the part is no bigger than the written range, `written` equals `size` and the board has
  // no own bytes, so no runs are made.
  const std::uint32_t written = std::min(size, hdcp ? HdcpStart : FirstBlock);
  const sim::BoardWiring wiring = sim::BoardWiring::For(a.config().wiring);
  std::vector<std::uint32_t> addresses;
  // Each offset goes through the board's wiring and is masked by `size - 1`; sorting and dropping
  // repeats turns the list into distinct part addresses.
  for (std::uint32_t off = written; off < size; ++off) addresses.push_back(wiring.PartAddress(off) & (size - 1));
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const std::uint32_t p : addresses) {
    // Consecutive addresses are merged, so 5, 6, 7, 9 gives (5,3) and (9,1).
    if (!runs.empty() && runs.back().first + runs.back().second == p) {
      ++runs.back().second;
    } else {
      runs.emplace_back(p, 1);
    }
  }
  return runs;
}

}  // namespace

// Overlaps are counted once by sorting the windows and carrying the furthest end seen. For
// example, [0,10), [5,15) and [20,25) give 10 + 5 + 5 = 20.
sim::Nanos Timeline::TimeAtRisk() const {
  std::vector<std::pair<sim::Nanos, sim::Nanos>> spans;
  for (const RiskWindow& w : risk) spans.emplace_back(w.start, w.end);
  std::sort(spans.begin(), spans.end());
  sim::Nanos total = 0;
  sim::Nanos covered = 0;  // the end of what was counted
  for (const auto& [start, stop] : spans) {
    const sim::Nanos from = std::max(start, covered);
    if (stop > from) total += stop - from;
    covered = std::max(covered, stop);
  }
  return total;
}

void TimelineRecorder::Start(sim::Machine& machine) {
  const sim::Nanos now = machine.clock().now();
  for (const auto& [name, bytes] : machine.records()) {
    (void)bytes;
    // Records already in the store get `before` set and start and end at the run's start.
    live_[name] = t_.records.size();
    t_.records.push_back({name, now, now, true, false});
  }
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::DisplayAdapter& a = machine.adapter(i);
    const sim::FlashPart* part = a.flash();
    // Adapters without a flash part are never watched, so Look and BeforeCall only reach adapters
    // that have one.
    if (part == nullptr) continue;
    const auto size = static_cast<std::uint32_t>(part->array().size());
    Watched w;
    w.adapter = i;
    w.runs = OwnRuns(a, size);
    w.start = part->array();
    w.moves = Moves(part->counters());
    watched_.push_back(std::move(w));
  }
  // Setting this to the current time makes the first BeforeCall look at once.
  next_look_ = now;
}

void TimelineRecorder::Look(sim::Machine& machine, sim::Nanos now, bool final) {
  bool moving = false;
  for (Watched& w : watched_) {
    const sim::FlashPart* part = machine.adapter(w.adapter).flash();
    const sim::FlashCounters& c = part->counters();
    // Any part whose counter sum changed since the last look makes the next look come 1 ms on
    // instead of 16 ms.
    moving = moving || Moves(c) != w.moves;
    w.moves = Moves(c);
    bool differs = false;
    const std::vector<std::uint8_t>& now_bytes = part->array();
    for (const auto& [off, len] : w.runs) {
      if (std::memcmp(now_bytes.data() + off, w.start.data() + off, len) != 0) {
        differs = true;
        break;
      }
    }
    const bool risk = differs;
    // A window opens at the first look that finds a change and closes at the first look where
    // every run matches the snapshot again.
    if (risk && !w.at_risk) {
      w.at_risk = true;
      w.since = now;
    } else if (!risk && w.at_risk) {
      w.at_risk = false;
      t_.risk.push_back({w.adapter, w.since, now});
    }
    // On the final look a still-open window is closed at `now`. One opened by this same look has
    // zero length.
    if (final && w.at_risk) t_.risk.push_back({w.adapter, w.since, now});
  }
  next_look_ = now + (moving ? BusyLook : IdleLook);
}

void TimelineRecorder::BeforeCall(sim::Machine& machine) {
  const sim::Nanos now = machine.clock().now();
  if (now < next_look_) {
    // Between looks, a part whose counters moved is looked at again 1 ms on.
    for (const Watched& w : watched_) {
      // A change in the counters only pulls the next look earlier, never later.
      if (Moves(machine.adapter(w.adapter).flash()->counters()) != w.moves) {
        next_look_ = std::min(next_look_, now + BusyLook);
        break;
      }
    }
    if (now < next_look_) return;
  }
  Look(machine, now, false);
}

void TimelineRecorder::Phase(RunPhase phase, sim::Nanos at) {
  if (!t_.phases.empty()) {
    PhaseSpan& last = t_.phases.back();
    // Repeated reports of the same phase extend it. A new phase ends the previous one and drops it
    // when it started at this same time, so Scan then Write both at 0 keeps only Write.
    if (last.phase == phase) return;  // a phase reported again as it goes on
    last.end = at;
    if (last.start == at) t_.phases.pop_back();  // a phase that took no time
  }
  t_.phases.push_back({phase, at, at});
}

void TimelineRecorder::Wait(sim::Nanos at, std::uint32_t ms) { t_.waits.push_back({at, ms * sim::Ms}); }

void TimelineRecorder::Record(const std::string& name, bool written, bool done, sim::Nanos at) {
  // Only completed store operations count. A write of an unknown name starts a life, and a removal
  // ends the live one.
  if (!done) return;
  const auto it = live_.find(name);
  if (written) {
    if (it == live_.end()) {
      live_[name] = t_.records.size();
      t_.records.push_back({name, at, at, false, false});
    }
    return;
  }
  if (it != live_.end()) {
    t_.records[it->second].end = at;
    live_.erase(it);
  }
}

void TimelineRecorder::Ended(sim::Machine& machine, sim::Nanos at) {
  Look(machine, at, true);
  if (!t_.phases.empty()) t_.phases.back().end = at;
  for (const auto& [name, index] : live_) {
    (void)name;
    t_.records[index].end = at;
    // Records still live at the end keep the run's end time and are marked kept.
    t_.records[index].kept = true;
  }
  live_.clear();
  // Text left without a final line break becomes the last console line.
  if (!partial_.empty()) t_.console.push_back({partial_at_, std::move(partial_)});
  partial_.clear();
  t_.end = at;
}

void TimelineRecorder::Console(std::string_view text, sim::Nanos at) {
  while (!text.empty()) {
    // The line's time is that of its first piece, even when later pieces arrive at other times.
    if (partial_.empty()) partial_at_ = at;
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(text);
      return;
    }
    partial_.append(text.substr(0, nl + 1));
    t_.console.push_back({partial_at_, std::move(partial_)});
    partial_.clear();
    text.remove_prefix(nl + 1);
  }
}

}  // namespace bbflash::simrun
