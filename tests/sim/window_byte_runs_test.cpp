// A run of byte reads through a ROM window (Window::ReadBytes, MatchBytes)
// against the same reads made one by one with Read8, on twin machines: the
// same bytes, the same clock, the same counters, the same power-loss and hang
// points, and the same calls of a power-loss hook.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_costs.h"
#include "sim/machine_file.h"
#include "noting_hook.h"

namespace bbflash::sim {
namespace {

constexpr std::uint32_t RomAt = 0xC0000000u;

MachineConfig Board(const std::string& wiring, const std::string& strap, const std::string& flash) {
  return ParseMachineText(R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
command = 0x0002
bar2 = 0xE0000000
rom_base = 0xC0000001
strap = )" + strap + "\nwiring = \"" +
                              wiring + "\"\nflash = \"" + flash + "\"\n",
                          "/machines/runs.toml");
}

// Bytes that differ from their neighbours and from their offsets.
void Fill(Machine& m) {
  std::vector<std::uint8_t>& a = m.adapter(0).flash()->array();
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) * 13 + 1);
}

struct Board_ {
  const char* what;
  const char* wiring;
  const char* strap;
  const char* flash;
};
const Board_ Boards[] = {
    {"parallel, straight", "straight", "4", "AT29C010A"},
    {"parallel, permuted", "permuted", "4", "AT29C010A"},
    {"serial", "straight", "11", "M25P10"},
    // Parts of half the window: it shows each twice, a run wraps at the part's end.
    {"parallel, a part half the window", "straight", "4", "AT29C512"},
    {"serial, a part half the window", "straight", "12", "M25P05"},
};

// What one side of the twin saw.
struct Seen {
  std::vector<std::uint8_t> bytes;
  std::uint32_t matched = 0;
  Nanos clock = 0;
  bool power_lost = false;
  bool hung = false;
  std::vector<Nanos> hook_calls;
  std::uint64_t transactions = 0;
};

enum class Way { OneByOne, InRuns };
enum class Op { Read, Match };

Seen Reads(const Board_& b, Way way, Op op, std::uint32_t from, std::uint32_t n, std::optional<Nanos> loss_after,
         std::optional<Nanos> limit_after, std::optional<Nanos> hook_step, const std::vector<std::uint8_t>& want) {
  MachineConfig cfg = Board(b.wiring, b.strap, b.flash);
  Machine m(cfg);
  Fill(m);
  const hw::Window crom = m.MapPhysical(RomAt);
  // Something read first, so the runs do not all start on a fresh machine
  // (a serial read leaves the controller shifting).
  (void)crom.Read8(3);
  NotingHook hook(hook_step.value_or(0));
  if (loss_after) m.clock().set_power_loss_at(m.clock().now() + *loss_after);
  if (limit_after) m.clock().set_limit(m.clock().now() + *limit_after);
  if (hook_step) m.clock().set_power_loss_hook(&hook);
  Seen s;
  s.bytes.assign(n, 0);
  try {
    if (op == Op::Read) {
      if (way == Way::InRuns) {
        crom.ReadBytes(from, n, s.bytes.data());
      } else {
        for (std::uint32_t k = 0; k < n; ++k) s.bytes[k] = crom.Read8(from + k);
      }
    } else {
      if (way == Way::InRuns) {
        s.matched = crom.MatchBytes(from, n, want.data());
      } else {
        while (s.matched < n && crom.Read8(from + s.matched) == want[s.matched]) ++s.matched;
      }
    }
  } catch (const PowerLost&) {
    s.power_lost = true;
  } catch (const MachineHung&) {
    s.hung = true;
  }
  s.clock = m.clock().now();
  s.hook_calls = hook.calls;
  if (const SerialController* c = m.adapter(0).serial_controller()) s.transactions = c->counters().transactions;
  return s;
}

TEST(WindowByteRuns, ReadBytesMakesTheReadsOfTheLoopOneByOne) {
  const Nanos read = Costs.window_access;
  struct Case {
    const char* what;
    std::uint32_t from, n;
    std::optional<Nanos> loss_after, limit_after, hook_step;
  };
  const Case cases[] = {
      {"a whole window", 0, 0x20000, {}, {}, {}},
      {"a stretch in the middle", 0x1FFF0, 0x10, {}, {}, {}},
      {"past the window's end (nothing decodes there)", 0x1FFF8, 0x10, {}, {}, {}},
      {"none", 0x100, 0, {}, {}, {}},
      {"the power goes mid-run", 0, 0x8000, 5000 * read + read / 2, {}, {}},
      {"the power goes at the first read", 0, 0x100, 1, {}, {}},
      {"the power goes on a read's last nanosecond", 0, 0x8000, 123 * read, {}, {}},
      {"the limit passed mid-run", 0, 0x8000, {}, 7000 * read + 1, {}},
      {"a forking hook, often", 0, 0x4000, 10 * read, {}, 333 * read + 17},
  };
  for (const Board_& b : Boards) {
    for (const Case& c : cases) {
      const Seen one = Reads(b, Way::OneByOne, Op::Read, c.from, c.n, c.loss_after, c.limit_after, c.hook_step, {});
      const Seen runs = Reads(b, Way::InRuns, Op::Read, c.from, c.n, c.loss_after, c.limit_after, c.hook_step, {});
      const std::string at = std::string(b.what) + ": " + c.what;
      EXPECT_EQ(runs.bytes, one.bytes) << at;
      EXPECT_EQ(runs.clock, one.clock) << at;
      EXPECT_EQ(runs.power_lost, one.power_lost) << at;
      EXPECT_EQ(runs.hung, one.hung) << at;
      EXPECT_EQ(runs.hook_calls, one.hook_calls) << at;
      EXPECT_EQ(runs.transactions, one.transactions) << at;
    }
  }
  // The cases reach what they are named for (on the straight parallel board).
  const Seen lost = Reads(Boards[0], Way::InRuns, Op::Read, 0, 0x8000, 5000 * read + read / 2, {}, {}, {});
  EXPECT_TRUE(lost.power_lost);
  const Seen hung = Reads(Boards[0], Way::InRuns, Op::Read, 0, 0x8000, {}, 7000 * read + 1, {}, {});
  EXPECT_TRUE(hung.hung);
  const Seen hooked = Reads(Boards[0], Way::InRuns, Op::Read, 0, 0x4000, 10 * read, {}, 333 * read + 17, {});
  EXPECT_GT(hooked.hook_calls.size(), 40u);
}

TEST(WindowByteRuns, MatchBytesStopsAfterTheFirstByteThatDiffers) {
  const Nanos read = Costs.window_access;
  struct Case {
    const char* what;
    std::uint32_t from, n;
    std::optional<std::uint32_t> differs_at;  // in want, relative to from
    std::optional<Nanos> loss_after;
  };
  const Case cases[] = {
      {"all match", 0, 0x20000, {}, {}},
      {"the first differs", 0x40, 0x1000, 0, {}},
      {"one in the middle differs", 0x40, 0x1000, 0x7FF, {}},
      {"the last differs", 0x40, 0x1000, 0xFFF, {}},
      {"the byte at 0x10000 differs", 0, 0x20000, 0x10000, {}},
      {"the byte before 0x10000 differs", 0x8000, 0x10000, 0x7FFF, {}},
      {"the power goes before the difference", 0, 0x4000, 0x3000, 0x2000 * read + 1},
      {"the power goes after it", 0, 0x4000, 0x1000, 0x2000 * read + 1},
  };
  for (const Board_& b : Boards) {
    // What the window shows, read one by one on a machine of its own.
    const Seen shown = Reads(b, Way::OneByOne, Op::Read, 0, 0x20000, {}, {}, {}, {});
    for (const Case& c : cases) {
      std::vector<std::uint8_t> want(shown.bytes.begin() + c.from, shown.bytes.begin() + c.from + c.n);
      if (c.differs_at) want[*c.differs_at] ^= 0x10;
      const Seen one = Reads(b, Way::OneByOne, Op::Match, c.from, c.n, c.loss_after, {}, {}, want);
      const Seen runs = Reads(b, Way::InRuns, Op::Match, c.from, c.n, c.loss_after, {}, {}, want);
      const std::string at = std::string(b.what) + ": " + c.what;
      // Cut mid-run, the count never comes back; the clock shows how many
      // reads were made before the cut.
      EXPECT_EQ(runs.clock, one.clock) << at;
      EXPECT_EQ(runs.power_lost, one.power_lost) << at;
      EXPECT_EQ(runs.transactions, one.transactions) << at;
      if (!one.power_lost) {
        EXPECT_EQ(runs.matched, one.matched) << at;
        EXPECT_EQ(one.matched, c.differs_at.value_or(c.n)) << at;
      }
    }
  }
}

}  // namespace
}  // namespace bbflash::sim
