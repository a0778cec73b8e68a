// The accesses an untraced run makes by a shorter way (a serial status poll
// answered by the controller, a DOS-clock reading in a tick the last reading
// showed) against the same accesses made the whole way, which a trace of
// those accesses forces, on twin machines: the same answers, the same clock,
// the same counts, and the same power-loss points.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_costs.h"
#include "sim/machine_file.h"
#include "noting_hook.h"

namespace bbflash::sim {
namespace {

constexpr std::uint32_t RegsAt = 0xE0000000u;
constexpr std::uint32_t RomAt = 0xC0000000u;
constexpr std::uint32_t StatusRead = 0x09000010;
constexpr std::uint32_t CommandOne = 0x09000001;

MachineConfig SerialBoard(const std::string& strap, const std::string& flash) {
  return ParseMachineText(R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
command = 0x0002
bar2 = 0xE0000000
rom_base = 0xC0000001
protected = false
strap = )" + strap + "\nflash = \"" + flash + "\"\n",
                          "/machines/quick.toml");
}

// How the run is made: untraced, or with every access traced (the whole way).
enum class Way { Untraced, Traced };

// What one twin saw.
struct Seen {
  std::vector<std::uint32_t> answers;
  std::vector<Nanos> times;  // the clock after each answer
  Nanos clock = 0;
  bool power_lost = false;
  std::vector<Nanos> hook_calls;
  std::uint64_t transactions = 0;
  std::uint64_t ignored = 0;
  std::vector<std::uint8_t> cells;
};

// ---------------------------------------------------------------- serial status polls

struct PollCase {
  const char* what;
  const char* strap;
  const char* flash;
  std::uint32_t page;
  std::uint8_t status_opcode;  // what 0x1C4 holds while polling (opcode family)
  std::uint32_t poll_offset;   // the window byte read to poll
  std::optional<Nanos> loss_after;
  std::optional<Nanos> hook_step;
};

// Write enable, a page program, then polls of the status until the part is
// idle (at most `polls` of them), each a write of the control register and a
// read of the window.
Seen Polls(const PollCase& c, Way way, int polls) {
  Machine m(SerialBoard(c.strap, c.flash));
  common::StringTrace trace;
  if (way == Way::Traced) m.set_trace(&trace, common::AllTraceKinds);
  NotingHook hook(c.hook_step.value_or(0));
  Seen s;
  const hw::Window regs = m.MapPhysical(RegsAt);
  const hw::Window crom = m.MapPhysical(RomAt);
  const bool opcode_family = RomPathForStrap(m.adapter(0).config().strap) == RomPath::SerialOpcode;
  try {
    regs.Write32(0x30, 0x80);  // ROM writes reach the part
    regs.Write32(0x1C0, CommandOne);
    if (opcode_family) regs.Write32(0x1C4, 0x06u << 16);
    crom.Write8(0, 0);
    // Wait for the controller with status reads that find the latch set.
    regs.Write32(0x1C0, StatusRead);
    if (opcode_family) regs.Write32(0x1C4, 0x05u << 16);
    s.answers.push_back(crom.Read8(0));
    regs.Write32(0x1C0, 0x09000200u | ((c.page - 1) << 16));
    for (std::uint32_t k = 0; k < c.page; ++k) crom.Write8(0x100 + k, static_cast<std::uint8_t>(k * 3 + 1));
    if (c.loss_after) m.clock().set_power_loss_at(m.clock().now() + *c.loss_after);
    if (c.hook_step) m.clock().set_power_loss_hook(&hook);
    if (opcode_family) regs.Write32(0x1C4, std::uint32_t{c.status_opcode} << 16);
    for (int i = 0; i < polls; ++i) {
      regs.Write32(0x1C0, StatusRead);
      s.answers.push_back(crom.Read8(c.poll_offset));
      s.times.push_back(m.clock().now());
    }
  } catch (const PowerLost&) {
    s.power_lost = true;
  }
  s.clock = m.clock().now();
  s.hook_calls = hook.calls;
  s.transactions = m.adapter(0).serial_controller()->counters().transactions;
  s.ignored = m.adapter(0).flash()->counters().commands_ignored;
  m.adapter(0).flash()->Settle();
  s.cells = m.adapter(0).flash()->array();
  return s;
}

TEST(QuickPaths, StatusPollsAnsweredByTheControllerAreThePollsMadeThroughThePart) {
  const Nanos access = Costs.window_access;
  const PollCase cases[] = {
      {"opcode family, READ STATUS", "11", "M25P10", 128, 0x05, 0, {}, {}},
      {"opcode family, a part that programs by the byte", "9", "AT25F1024", 256, 0x05, 0, {}, {}},
      {"controller family", "10", "AT45DB011", 256, 0x05, 0, {}, {}},
      {"opcode family, another opcode in the command register", "11", "M25P10", 128, 0x03, 0, {}, {}},
      {"opcode family, a poll of a byte other than the first", "11", "M25P10", 128, 0x05, 1, {}, {}},
      {"controller family, a poll of a byte other than the first", "10", "AT45DB011", 256, 0x05, 7, {}, {}},
      {"the power goes during the polls", "11", "M25P10", 128, 0x05, 0, 400 * access + access / 3, {}},
      {"the power goes during the polls, controller family", "10", "AT45DB011", 256, 0x05, 0, 301 * access + 250, {}},
      {"a forking hook, often", "11", "M25P10", 128, 0x05, 0, 20 * access, 97 * access + 13},
  };
  for (const PollCase& c : cases) {
    const Seen full = Polls(c, Way::Traced, 8000);
    const Seen quick = Polls(c, Way::Untraced, 8000);
    EXPECT_EQ(quick.answers, full.answers) << c.what;
    EXPECT_EQ(quick.times, full.times) << c.what;
    EXPECT_EQ(quick.clock, full.clock) << c.what;
    EXPECT_EQ(quick.power_lost, full.power_lost) << c.what;
    EXPECT_EQ(quick.hook_calls, full.hook_calls) << c.what;
    EXPECT_EQ(quick.transactions, full.transactions) << c.what;
    EXPECT_EQ(quick.ignored, full.ignored) << c.what;
    EXPECT_EQ(quick.cells, full.cells) << c.what;
  }

  // The cases reach what they are named for: the polls find the part busy,
  // then idle with the page programmed; the cut and the hook happen.
  const Seen m25 = Polls(cases[0], Way::Untraced, 8000);
  ASSERT_GE(m25.answers.size(), 3u);
  EXPECT_EQ(m25.answers[0] & 0x02u, 0x02u);  // the latch set
  EXPECT_EQ(m25.answers[1] & 0x01u, 0x01u);  // busy with the page
  EXPECT_EQ(m25.answers.back() & 0x01u, 0x00u);
  EXPECT_EQ(m25.cells[0x100 + 5], 16);
  const Seen at45 = Polls(cases[2], Way::Untraced, 8000);
  EXPECT_EQ(at45.answers[1] & 0x80u, 0x80u);
  EXPECT_EQ(at45.answers.back() & 0x80u, 0x00u);
  EXPECT_EQ(at45.cells[0x100 + 5], 16);
  EXPECT_GT(Polls(cases[3], Way::Untraced, 8000).ignored, 0u);  // a READ while busy
  EXPECT_TRUE(Polls(cases[6], Way::Untraced, 8000).power_lost);
  EXPECT_GT(Polls(cases[8], Way::Untraced, 8000).hook_calls.size(), 20u);
}

// ---------------------------------------------------------------- DOS-clock readings

// Readings of the DOS clock with gaps between them that run through every
// phase of a tick: a reading's two calls may fall in one tick or two.
Seen Readings(const DosDateTime& start, Way way, int count, std::optional<Nanos> loss_at,
              std::optional<Nanos> hook_step) {
  MachineConfig cfg;
  cfg.start = start;
  Machine m(cfg);
  common::StringTrace trace;
  if (way == Way::Traced) m.set_trace(&trace, common::KindBit(common::TraceKind::Time) | common::KindBit(common::TraceKind::Date));
  NotingHook hook(hook_step.value_or(0));
  Seen s;
  m.StartRun();
  if (loss_at) m.clock().set_power_loss_at(*loss_at);
  if (hook_step) m.clock().set_power_loss_hook(&hook);
  std::uint32_t gap = 12345;
  try {
    for (int i = 0; i < count; ++i) {
      s.answers.push_back(m.ClockMs());
      s.times.push_back(m.clock().now());
      gap = gap * 1103515245u + 12345u;
      // Mostly short gaps (a poll between readings), now and then a long one.
      const Nanos wait = (gap >> 8) % 16 == 0 ? (gap >> 4) % (70 * Ms) : (gap >> 4) % (40 * Us);
      m.clock().Advance(wait);
    }
  } catch (const PowerLost&) {
    s.power_lost = true;
  }
  s.clock = m.clock().now();
  s.hook_calls = hook.calls;
  return s;
}

TEST(QuickPaths, DosClockReadingsInATickAlreadyReadAreTheReadingsTheClockMakes) {
  const Nanos call = Costs.time_call;
  const DosDateTime morning{2026, 1, 5, 9, 0, 0, 0};
  const DosDateTime night{2026, 1, 5, 23, 59, 59, 50};
  const DosDateTime year_end{2025, 12, 31, 23, 59, 59, 95};
  // Where the cuts fall: inside the date call and inside the time call of
  // readings that repeat the one before (found on an uncut run).
  const Seen uncut = Readings(morning, Way::Traced, 20000, {}, {});
  std::vector<std::size_t> repeats;
  for (std::size_t i = 1; i < uncut.answers.size() && repeats.size() < 2; ++i) {
    if (i > 5000 && uncut.answers[i] == uncut.answers[i - 1]) repeats.push_back(i);
  }
  ASSERT_EQ(repeats.size(), 2u);
  struct Case {
    const char* what;
    DosDateTime start;
    std::optional<Nanos> loss_at;
    std::optional<Nanos> hook_step;
  };
  const Case cases[] = {
      {"a morning", morning, {}, {}},
      {"across midnight", night, {}, {}},
      {"across the year's end", year_end, {}, {}},
      {"the power goes in a date call", morning, uncut.times[repeats[0]] - call - call / 2, {}},
      {"the power goes in a time call", morning, uncut.times[repeats[1]] - call / 2, {}},
      {"the power goes at a time call's end", morning, uncut.times[repeats[1]], {}},
      {"a forking hook, often", night, 1 * Ms, 3 * Ms + 7},
  };
  for (const Case& c : cases) {
    const Seen full = Readings(c.start, Way::Traced, 20000, c.loss_at, c.hook_step);
    const Seen quick = Readings(c.start, Way::Untraced, 20000, c.loss_at, c.hook_step);
    EXPECT_EQ(quick.answers, full.answers) << c.what;
    EXPECT_EQ(quick.times, full.times) << c.what;
    EXPECT_EQ(quick.clock, full.clock) << c.what;
    EXPECT_EQ(quick.power_lost, full.power_lost) << c.what;
    EXPECT_EQ(quick.hook_calls, full.hook_calls) << c.what;
  }

  // The readings span many ticks and midnight, most of them in a tick read
  // before; the cuts end the run in the reading they were aimed at; the hook
  // is called often.
  const Seen across = Readings(night, Way::Untraced, 20000, {}, {});
  ASSERT_EQ(across.answers.size(), 20000u);
  EXPECT_GT(across.answers.back(), 2000u);  // well past midnight (the start was half a second before)
  std::size_t same = 0;
  for (std::size_t i = 1; i < across.answers.size(); ++i) {
    ASSERT_GE(across.answers[i], across.answers[i - 1]) << i;
    same += across.answers[i] == across.answers[i - 1] ? 1 : 0;
  }
  EXPECT_GT(same, across.answers.size() / 2);
  EXPECT_LT(same, across.answers.size() - 100);
  for (int k = 3; k <= 5; ++k) {
    const Seen cut = Readings(morning, Way::Untraced, 20000, cases[k].loss_at, {});
    EXPECT_TRUE(cut.power_lost) << cases[k].what;
    EXPECT_EQ(cut.answers.size(), repeats[k == 3 ? 0 : 1]) << cases[k].what;  // that reading never returned
  }
  EXPECT_GT(Readings(night, Way::Untraced, 20000, cases[6].loss_at, cases[6].hook_step).hook_calls.size(), 100u);
}

}  // namespace
}  // namespace bbflash::sim
