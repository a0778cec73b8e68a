#include "bbflash-sim/sweep.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/trace.h"
#include "core/console.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"

namespace bbflash::simrun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Nanos;

// ---------------------------------------------------------------- the end-flash rule

constexpr std::uint32_t HdcpAreaSize = 0x400;
constexpr std::uint16_t HdcpChips[] = {0x0521, 0x0531};
constexpr std::uint32_t ParallelWriteCap = 0x10000;
constexpr std::uint32_t HdcpParallelLength = 0xFC00;

bool IsHdcpChip(std::uint16_t device_id) {
  return std::find(std::begin(HdcpChips), std::end(HdcpChips), device_id) != std::end(HdcpChips);
}

// What the rule says of one adapter: its window as it was before the first
// run, and, should the update reach it, the range the image goes to.
struct AdapterRule {
  Bytes start;                      // window order
  std::uint32_t write_length = 0;   // 0: nothing of the image fits
  std::uint32_t hdcp_begin = 0;     // the HDCP area [hdcp_begin, + 0x400); 0: none
  bool target = false;              // the uncut run updated it
};

// The part's array as the window shows it (window offset order and data).
Bytes WindowView(const sim::AdapterConfig& cfg, const Bytes& array) {
  if (array.empty()) return {};
  const sim::BoardWiring wiring = sim::BoardWiring::For(cfg.wiring);
  Bytes view(array.size());
  for (std::uint32_t w = 0; w < array.size(); ++w) {
    view[w] = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
  }
  return view;
}

AdapterRule RuleFor(const sim::AdapterConfig& cfg, const sim::FlashPart* part, std::size_t image_length) {
  AdapterRule r;
  if (part == nullptr) return r;
  r.start = WindowView(cfg, part->array());
  const std::uint32_t size = part->spec().size;
  const bool hdcp = IsHdcpChip(cfg.device_id);
  const bool serial =
      part->spec().kind == sim::PartKind::SerialOpcode || part->spec().kind == sim::PartKind::SerialController;
  std::uint32_t length = 0;
  if (serial) {
    if (size == 0x20000 || size == 0x10000) {
      length = hdcp ? size - HdcpAreaSize : size;
      if (hdcp) r.hdcp_begin = length;
    } else {
      length = static_cast<std::uint32_t>(image_length);
    }
  } else if (hdcp) {
    length = HdcpParallelLength;
    r.hdcp_begin = HdcpParallelLength;
  } else {
    length = std::min(size, ParallelWriteCap);
  }
  if (r.hdcp_begin + HdcpAreaSize > size) r.hdcp_begin = 0;
  r.write_length = image_length <= length && length <= size ? length : 0;
  return r;
}

struct Judgement {
  std::uint32_t kept_lost = 0;
  std::uint32_t hdcp_lost = 0;
  std::uint32_t image_wrong = 0;
};

// The adapters' windows (`views`) against the rule.
Judgement Judge(const std::vector<AdapterRule>& rules, const std::vector<Bytes>& views,
                std::span<const std::uint8_t> image) {
  Judgement j;
  for (std::size_t a = 0; a < rules.size(); ++a) {
    const AdapterRule& r = rules[a];
    const Bytes& v = views.at(a);
    const std::uint32_t kept_from = r.target ? r.write_length : 0;
    for (std::uint32_t i = 0; i < r.start.size(); ++i) {
      if (i < kept_from) {
        const std::uint8_t want = i < image.size() ? image[i] : std::uint8_t{0xFF};
        if (v[i] != want) ++j.image_wrong;
      } else if (v[i] != r.start[i]) {
        ++j.kept_lost;
        if (r.hdcp_begin != 0 && i >= r.hdcp_begin && i - r.hdcp_begin < HdcpAreaSize) ++j.hdcp_lost;
      }
    }
  }
  return j;
}

// Whether kept bytes are already gone from the parts (the at-risk window).
bool KeptBytesGone(const std::vector<AdapterRule>& rules, const std::vector<Bytes>& views) {
  for (std::size_t a = 0; a < rules.size(); ++a) {
    const AdapterRule& r = rules[a];
    const std::uint32_t kept_from = r.target ? r.write_length : 0;
    for (std::uint32_t i = kept_from; i < r.start.size(); ++i) {
      if (views[a][i] != r.start[i]) return true;
    }
  }
  return false;
}

std::vector<Bytes> ViewsOf(const sim::MachineConfig& config, const std::vector<AdapterEnd>& ends) {
  std::vector<Bytes> views;
  for (std::size_t a = 0; a < ends.size(); ++a) views.push_back(WindowView(config.adapters.at(a), ends[a].contents));
  return views;
}

bool SaidDone(Outcome o) { return o == Outcome::Written || o == Outcome::AlreadyProgrammed; }
bool SaidNotDone(Outcome o) { return o == Outcome::Failed || o == Outcome::Refused || o == Outcome::NotFound; }

CutEnd EndOf(bool any_target, Outcome after, const Judgement& j) {
  const bool right = j.kept_lost == 0 && j.image_wrong == 0;
  if (!any_target) {
    if (right) return CutEnd::Mended;
    return after == Outcome::Failed ? CutEnd::SaidFailed : CutEnd::Lost;
  }
  if (SaidDone(after)) return right ? CutEnd::Mended : CutEnd::Lost;
  return SaidNotDone(after) ? CutEnd::SaidFailed : CutEnd::Lost;
}

// ---------------------------------------------------------------- the moments

// When the updater wrote to a ROM window or to the serial controller's
// registers: the bursts of command and data cycles.
class ActivityTrace final : public common::TraceSink {
 public:
  void Line(Nanos, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void Access(Nanos time, std::string_view op, std::string_view space, std::uint32_t address, unsigned,
              std::uint32_t value) override {
    if (op != "mem-write") return;
    const bool rom = space == "rom";
    const bool control = space == "regs" && (address & 0xFFF) == 0x1C0;
    const bool command = space == "regs" && (address & 0xFFF) == 0x1C4;
    if (!rom && !control && !command) return;
    // The status polls of a serial wait are not work on the part.
    if (control && value == 0x09000010) return;
    if (command && ((value >> 16) & 0xFF) == 0x05) return;
    times.push_back(time);
  }
  std::vector<Nanos> times;
};

// The state a cut leaves that the next run finds: each part's array and
// switchable protection, and the record store.
struct CutState {
  std::vector<Bytes> arrays;
  std::vector<std::optional<bool>> protection;
  std::map<std::string, Bytes> records;
};

CutState StateOf(sim::Machine& m) {
  CutState s;
  for (std::size_t a = 0; a < m.adapter_count(); ++a) {
    const sim::FlashPart* part = m.adapter(a).flash();
    s.arrays.push_back(part != nullptr ? part->array() : Bytes{});
    s.protection.push_back(part != nullptr ? part->switchable_protection() : std::nullopt);
  }
  s.records = m.records();
  return s;
}

void PutState(sim::Machine& m, const CutState& s) {
  for (std::size_t a = 0; a < m.adapter_count(); ++a) {
    sim::FlashPart* part = m.adapter(a).flash();
    if (part == nullptr) continue;
    part->array() = s.arrays[a];
    if (s.protection[a]) part->set_switchable_protection(*s.protection[a]);
  }
  m.records() = s.records;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

std::uint64_t HashBytes(std::uint64_t h, const Bytes& b) {
  h = Mix(h, b.size());
  std::size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    h = Mix(h, w);
  }
  for (; i < b.size(); ++i) h = Mix(h, b[i]);
  return h;
}

std::uint64_t HashState(const CutState& s) {
  std::uint64_t h = 0x5EED;
  for (const Bytes& a : s.arrays) h = HashBytes(h, a);
  for (const auto& p : s.protection) h = Mix(h, p ? (*p ? 2 : 1) : 0);
  for (const auto& [name, bytes] : s.records) {
    h = HashBytes(h, Bytes(name.begin(), name.end()));
    h = HashBytes(h, bytes);
  }
  return h | 1;  // 0 marks an empty entry
}

class QuietConsole final : public Console {
 public:
  void Write(std::string_view) override {}
};

// The run (or, with `twice`, the two runs) after a cut, from what it left.
std::vector<AdapterEnd> RunAfter(const sim::MachineConfig& config, const SweepSettings& s, const CutState& state,
                                 Nanos at, Outcome& said) {
  sim::MachineConfig next = config;
  next.power_loss_at.reset();
  CutState from = state;
  QuietConsole console;
  if (s.twice) {
    next.power_loss_at = at;
    sim::Machine cut(next);
    PutState(cut, from);
    (void)RunOnMachine(cut, s.args, s.payload, console);
    from = StateOf(cut);
    next.power_loss_at.reset();
  }
  sim::Machine machine(next);
  PutState(machine, from);
  const RunOutcome out = RunOnMachine(machine, s.args, s.payload, console);
  said = out.outcome;
  return out.adapters;
}

// ---------------------------------------------------------------- shared between the processes

// One distinct state a cut left, and the judgement of the run after it.
struct SharedState {
  std::atomic<std::uint64_t> key;
  std::atomic<std::uint32_t> ready;  // 1: judged
  std::uint8_t end;
  std::uint8_t after;
  std::uint32_t kept_lost;
  std::uint32_t hdcp_lost;
  std::uint32_t image_wrong;
  char note[192];  // the caller's judge's first line, when it found something
};

// What the child of one cut found.
struct SharedCut {
  std::atomic<std::uint32_t> done;  // 1: the child got to the end
  std::uint32_t state;              // index into the state table
  std::uint8_t in_window;
};

template <class T>
class SharedArray {
 public:
  explicit SharedArray(std::size_t n) : n_(n) {
    const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("the sweep could not map its shared table");
    data_ = static_cast<T*>(p);  // zero-filled: every atomic starts at 0
  }
  ~SharedArray() { munmap(data_, std::max<std::size_t>(n_ * sizeof(T), 1)); }
  SharedArray(const SharedArray&) = delete;
  SharedArray& operator=(const SharedArray&) = delete;
  T& operator[](std::size_t i) { return data_[i]; }
  [[nodiscard]] std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  T* data_;
};

// The state table: open addressing on the state's hash. Returns the entry and
// whether this caller claimed it (and must judge it).
std::pair<std::uint32_t, bool> Claim(SharedArray<SharedState>& table, std::uint64_t key) {
  const std::size_t mask = table.size() - 1;
  for (std::size_t i = key & mask;; i = (i + 1) & mask) {
    std::uint64_t expected = 0;
    if (table[i].key.compare_exchange_strong(expected, key)) return {static_cast<std::uint32_t>(i), true};
    if (expected == key) return {static_cast<std::uint32_t>(i), false};
  }
}

// Forks at each moment of the uncut run: the child takes the cut there, the
// parent goes on to the next moment.
class CutForker final : public sim::PowerLossHook {
 public:
  CutForker(const std::vector<Nanos>& times, unsigned jobs, const SweepSettings& s)
      : times_(times), jobs_(std::max(jobs, 1u)), settings_(s) {}

  bool AtPowerLoss(sim::VirtualClock& clock) override {
    while (next_ < times_.size() && clock.now() >= times_[next_]) {
      while (running_ >= jobs_) Reap(true);
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        child_ = true;
        index_ = next_;
        clock.set_power_loss_hook(nullptr);
        clock.set_power_loss_at(times_[next_]);
        return true;
      }
      if (pid < 0) {
        failed_forks_.push_back(next_);
      } else {
        ++running_;
      }
      ++next_;
    }
    Reap(false);
    clock.set_power_loss_at(next_ < times_.size() ? times_[next_] : sim::Never);
    return false;
  }

  void ReapAll() {
    while (running_ > 0) Reap(true);
  }

  [[nodiscard]] bool child() const { return child_; }
  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] std::size_t reached() const { return next_; }

 private:
  void Reap(bool block) {
    while (running_ > 0) {
      int status = 0;
      const pid_t p = waitpid(-1, &status, block ? 0 : WNOHANG);
      if (p <= 0) return;
      --running_;
      ++reaped_;
      if (settings_.progress) settings_.progress(reaped_, times_.size());
      block = false;
    }
  }

  const std::vector<Nanos>& times_;
  unsigned jobs_;
  const SweepSettings& settings_;
  std::size_t next_ = 0;
  unsigned running_ = 0;
  std::size_t reaped_ = 0;
  bool child_ = false;
  std::size_t index_ = 0;
  std::vector<std::size_t> failed_forks_;
};

// An uncut run; `bursts` gets the times of its ROM-window and serial-command writes.
RunOutcome UncutRun(const sim::MachineConfig& config, const SweepSettings& settings, std::vector<Nanos>& bursts) {
  sim::Machine machine(config);
  ActivityTrace trace;
  machine.set_trace(&trace, common::KindBit(common::TraceKind::MemWrite));
  QuietConsole console;
  RunOutcome run = RunOnMachine(machine, settings.args, settings.payload, console);
  bursts = std::move(trace.times);
  return run;
}

// The moments of a run that ended at `end` with writes at `t`: `even` spread
// evenly over it, and just after every burst that a long quiet spell follows
// (an erase, a probe settling), at spreading distances into it. (A page
// write's poll pause is shorter; the evenly spread moments cover those.)
std::vector<Nanos> MomentsOf(Nanos end, const std::vector<Nanos>& t, std::size_t even) {
  std::set<Nanos> at;
  for (std::size_t i = 1; i <= even; ++i) at.insert(end / (even + 1) * i + end % (even + 1) * i / (even + 1));
  constexpr Nanos Offsets[] = {1 * sim::Us,    20 * sim::Us,   200 * sim::Us,  1 * sim::Ms,   3 * sim::Ms,
                               8 * sim::Ms,    30 * sim::Ms,   100 * sim::Ms,  300 * sim::Ms, 700 * sim::Ms,
                               1200 * sim::Ms, 1700 * sim::Ms, 2500 * sim::Ms};
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const Nanos gap = t[i + 1] - t[i];
    if (gap < 200 * sim::Ms) continue;
    for (const Nanos d : Offsets) {
      if (d < gap) at.insert(t[i] + d);
    }
  }
  at.erase(0);
  return {at.begin(), at.end()};
}

std::string Ms(Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(t) / 1e6);
  return text;
}

}  // namespace

const char* CutEndName(CutEnd end) {
  switch (end) {
    case CutEnd::Mended: return "mended";
    case CutEnd::SaidFailed: return "said-failed";
    case CutEnd::Lost: return "lost";
  }
  return "lost";
}

std::vector<Nanos> SweepCutTimes(const sim::MachineConfig& config, const SweepSettings& settings, Nanos* run_time) {
  std::vector<Nanos> bursts;
  const RunOutcome run = UncutRun(config, settings, bursts);
  if (run_time != nullptr) *run_time = run.virtual_time;
  return MomentsOf(run.virtual_time, bursts, settings.even);
}

namespace {

// Each adapter's rule, from the machine before any run: its window then, and
// the range the image goes to. `start_arrays`: each part's array then.
std::vector<AdapterRule> RulesAtStart(const sim::MachineConfig& config, const SweepSettings& settings,
                                      std::vector<Bytes>& start_arrays) {
  std::vector<AdapterRule> rules;
  sim::Machine start(config);
  for (std::size_t a = 0; a < start.adapter_count(); ++a) {
    const sim::FlashPart* part = start.adapter(a).flash();
    rules.push_back(RuleFor(config.adapters.at(a), part, settings.payload.size()));
    start_arrays.push_back(part != nullptr ? part->array() : Bytes{});
  }
  return rules;
}

// Marks the adapters the uncut run updated (`target`); the problem when it
// leaves one neither as it was nor holding the image.
std::optional<std::string> MarkTargets(std::vector<AdapterRule>& rules, const std::vector<Bytes>& views,
                                       const RunOutcome& out, const SweepSettings& settings) {
  bool any_target = false;
  for (std::size_t a = 0; a < rules.size(); ++a) {
    AdapterRule& r = rules[a];
    std::uint32_t changed = 0, off_image = 0;
    for (std::uint32_t i = 0; i < r.start.size(); ++i) {
      if (views[a][i] != r.start[i]) ++changed;
    }
    if (changed != 0 && r.write_length != 0) {
      r.target = true;
      const Judgement j = Judge({r}, {views[a]}, settings.payload);
      off_image = j.kept_lost + j.image_wrong;
      r.target = off_image == 0;
    }
    if (changed != 0 && !r.target) {
      return "the uncut run leaves adapter " + std::to_string(a) + " neither as it was nor holding the image (" +
             std::to_string(off_image != 0 ? off_image : changed) + " bytes; it said " + OutcomeName(out.outcome) +
             ")";
    }
    any_target = any_target || r.target;
  }
  // A board whose ROM held the image already: the update (written or not)
  // must leave it so.
  if (!any_target && SaidDone(out.outcome)) {
    for (AdapterRule& r : rules) {
      if (r.write_length == 0) continue;
      AdapterRule probe = r;
      probe.target = true;
      const Judgement j = Judge({probe}, {r.start}, settings.payload);
      if (j.image_wrong == 0) r.target = true;
    }
  }
  return std::nullopt;
}

// What every cut of one board shares.
struct SweepPlan {
  const sim::MachineConfig& config;
  const SweepSettings& settings;
  const std::vector<AdapterRule>& rules;
  const std::vector<Bytes>& start_arrays;
  const std::vector<Nanos>& times;
  bool any_target = false;
};

// In the process forked at times[index], the machine as that cut left it: the
// cut's state is judged once (a run after it) into the shared tables, unless
// another cut that left the same state judges it.
void JudgeCut(const SweepPlan& plan, sim::Machine& machine, const RunOutcome& forked, std::size_t index,
              SharedArray<SharedState>& states, SharedArray<SharedCut>& cuts) {
  const SweepSettings& settings = plan.settings;
  const CutState state = StateOf(machine);
  SharedCut& mine = cuts[index];
  mine.in_window = KeptBytesGone(plan.rules, ViewsOf(plan.config, forked.adapters)) ? 1 : 0;
  std::uint64_t key = HashState(state);
  if (settings.twice) key = Mix(key, plan.times[index]) | 1;
  const auto [slot, claimed] = Claim(states, key);
  mine.state = slot;
  if (claimed) {
    Outcome said = Outcome::Interrupted;
    const std::vector<AdapterEnd> ends = RunAfter(plan.config, settings, state, plan.times[index], said);
    const Judgement j = Judge(plan.rules, ViewsOf(plan.config, ends), settings.payload);
    SharedState& s = states[slot];
    CutEnd end = EndOf(plan.any_target, said, j);
    if (settings.also_judge) {
      std::vector<Bytes> end_arrays;
      for (const AdapterEnd& e : ends) end_arrays.push_back(e.contents);
      const std::vector<std::string> lines =
          settings.also_judge({plan.config, plan.start_arrays, state.arrays, end_arrays, said});
      if (!lines.empty()) {
        if (end == CutEnd::Mended) end = CutEnd::Lost;
        std::snprintf(s.note, sizeof s.note, "%s", lines.front().c_str());
      }
    }
    s.end = static_cast<std::uint8_t>(end);
    s.after = static_cast<std::uint8_t>(said);
    s.kept_lost = j.kept_lost;
    s.hdcp_lost = j.hdcp_lost;
    s.image_wrong = j.image_wrong;
    s.ready.store(1, std::memory_order_release);
  }
  mine.done.store(1, std::memory_order_release);
}

// The cut at times[i] as the shared tables hold it; `judged` gains the state
// it was judged by.
CutReport ReportOf(const SweepPlan& plan, std::size_t i, SharedArray<SharedState>& states,
                   SharedArray<SharedCut>& cuts, std::set<std::uint32_t>& judged) {
  CutReport c;
  c.at = plan.times[i];
  SharedCut& sc = cuts[i];
  if (sc.done.load(std::memory_order_acquire) == 0) {
    c.note = "the process of this cut did not finish";
    return c;
  }
  c.in_window = sc.in_window != 0;
  SharedState& s = states[sc.state];
  if (s.ready.load(std::memory_order_acquire) == 0) {
    c.note = "the run after this cut did not finish";
    return c;
  }
  judged.insert(sc.state);
  c.end = static_cast<CutEnd>(s.end);
  c.after = static_cast<Outcome>(s.after);
  c.kept_lost = s.kept_lost;
  c.hdcp_lost = s.hdcp_lost;
  c.image_wrong = s.image_wrong;
  c.note = std::string(s.note, strnlen(s.note, sizeof s.note));
  return c;
}

// One cut counted into the board's row, in the order of the cuts (the
// at-risk windows are runs of cuts inside the window).
void Count(BoardSweep& row, CutReport c, bool& at_risk, Nanos& risk_from) {
  ++row.cuts;
  row.hdcp_bytes_lost += c.hdcp_lost;
  switch (c.end) {
    case CutEnd::Mended: ++row.mended; break;
    case CutEnd::SaidFailed: ++row.said_failed; break;
    case CutEnd::Lost:
      ++row.lost;
      if (!c.in_window) ++row.lost_outside_window;
      break;
  }
  if (c.in_window) {
    ++row.in_window;
    if (!at_risk) risk_from = c.at;
    at_risk = true;
    row.longest_at_risk = std::max(row.longest_at_risk, c.at - risk_from);
  } else {
    at_risk = false;
  }
  row.reports.push_back(std::move(c));
}

// The size of the table of states the cuts left: a power of two, at least
// twice the cuts, so that a probe finds a free slot soon.
std::size_t StateTableSize(std::size_t cuts) {
  std::size_t size = 16;
  while (size < 2 * cuts + 2) size <<= 1;
  return size;
}

// One uncut run, forking at every moment: each child is a cut, judges the
// machine as that cut left it into the shared tables and exits; the parent
// waits for them all.
void RunCuts(const SweepPlan& plan, CutForker& forker, SharedArray<SharedState>& states, SharedArray<SharedCut>& cuts) {
  sim::Machine machine(plan.config);
  if (!plan.times.empty()) {
    machine.clock().set_power_loss_hook(&forker);
    machine.clock().set_power_loss_at(plan.times.front());
  }
  QuietConsole console;
  const RunOutcome forked = RunOnMachine(machine, plan.settings.args, plan.settings.payload, console);
  if (forker.child()) {
    JudgeCut(plan, machine, forked, forker.index(), states, cuts);
    std::fflush(nullptr);
    _exit(0);
  }
  forker.ReapAll();
}

}  // namespace

BoardSweep SweepOneBoard(const SweepBoard& board, const SweepSettings& settings) {
  BoardSweep row;
  row.board = board.name;
  sim::MachineConfig config = board.config;
  config.power_loss_at.reset();

  // The rule: each adapter's start, and which one the uncut run updated.
  std::vector<Bytes> start_arrays;
  std::vector<AdapterRule> rules = RulesAtStart(config, settings, start_arrays);
  std::vector<Nanos> bursts;
  const RunOutcome out = UncutRun(config, settings, bursts);
  row.run_time = out.virtual_time;
  const std::vector<Nanos> times = MomentsOf(out.virtual_time, bursts, settings.even);
  if (auto problem = MarkTargets(rules, ViewsOf(config, out.adapters), out, settings)) {
    row.problem = *problem;
    return row;
  }
  SweepPlan plan{config, settings, rules, start_arrays, times};
  for (const AdapterRule& r : rules) plan.any_target = plan.any_target || r.target;

  SharedArray<SharedState> states(StateTableSize(times.size()));
  SharedArray<SharedCut> cuts(times.size());
  CutForker forker(times, settings.jobs, settings);
  RunCuts(plan, forker, states, cuts);

  // The judgements, cut by cut.
  std::set<std::uint32_t> judged;
  Nanos risk_from = 0;
  bool at_risk = false;
  for (std::size_t i = 0; i < forker.reached(); ++i) Count(row, ReportOf(plan, i, states, cuts, judged), at_risk, risk_from);
  row.runs_after = judged.size();
  return row;
}

std::string SweepTableHeader() {
  return "| board | cuts | mended | said failed | lost | lost outside the window | HDCP bytes lost | "
         "cuts in the window | longest at-risk window (ms) | losing cuts (ms) |\n"
         "|---|---|---|---|---|---|---|---|---|---|\n";
}

std::string SweepTableLine(const BoardSweep& row) {
  if (row.problem) return "| " + row.board + " | not swept: " + *row.problem + " |||||||||\n";
  Nanos first = sim::Never, last = 0;
  for (const CutReport& c : row.reports) {
    if (c.end != CutEnd::Lost) continue;
    first = std::min(first, c.at);
    last = std::max(last, c.at);
  }
  const std::string span = row.lost == 0 ? std::string("-") : Ms(first) + " - " + Ms(last);
  char text[512];
  std::snprintf(text, sizeof text, "| %s | %zu | %zu | %zu | %zu | %zu | %llu | %zu | %s | %s |\n", row.board.c_str(),
                row.cuts, row.mended, row.said_failed, row.lost, row.lost_outside_window,
                static_cast<unsigned long long>(row.hdcp_bytes_lost), row.in_window, Ms(row.longest_at_risk).c_str(),
                span.c_str());
  return text;
}

std::string SweepJson(const std::vector<BoardSweep>& rows) {
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (const BoardSweep& r : rows) {
    nlohmann::ordered_json b;
    b["board"] = r.board;
    if (r.problem) {
      b["problem"] = *r.problem;
      boards.push_back(b);
      continue;
    }
    b["virtual_ms"] = static_cast<double>(r.run_time) / 1e6;
    b["cuts"] = r.cuts;
    b["mended"] = r.mended;
    b["said_failed"] = r.said_failed;
    b["lost"] = r.lost;
    b["lost_outside_window"] = r.lost_outside_window;
    b["hdcp_bytes_lost"] = r.hdcp_bytes_lost;
    b["cuts_in_window"] = r.in_window;
    b["longest_at_risk_ms"] = static_cast<double>(r.longest_at_risk) / 1e6;
    b["runs_after"] = r.runs_after;
    nlohmann::ordered_json losing = nlohmann::ordered_json::array();
    for (const CutReport& c : r.reports) {
      if (c.end != CutEnd::Lost) continue;
      nlohmann::ordered_json l;
      l["at_ms"] = static_cast<double>(c.at) / 1e6;
      l["in_window"] = c.in_window;
      l["kept_bytes_lost"] = c.kept_lost;
      l["hdcp_bytes_lost"] = c.hdcp_lost;
      l["image_bytes_wrong"] = c.image_wrong;
      l["run_after"] = OutcomeName(c.after);
      if (!c.note.empty()) l["note"] = c.note;
      losing.push_back(l);
    }
    b["losing_cuts"] = losing;
    boards.push_back(b);
  }
  nlohmann::ordered_json doc;
  doc["boards"] = boards;
  return doc.dump(2) + "\n";
}

}  // namespace bbflash::simrun
