/*
 * Tests of the simulated Machine on its own: PCI configuration reads and writes against one bridge
 * function, physical mapping and undecoded memory, the virtual cost of each operation, DOS tick
 * arithmetic, the hang limit, power loss, the record store, keys, restart and the trace format.
 * Each test builds a fresh Machine from a MachineConfig, drives it through its public calls and
 * checks results, the virtual clock and the machine's stats counters. The fixed costs checked here
 * (10 us per PCI access, 1 us per window or port access, 15 us per time call, 50 us per map) also
 * fix the times in the trace test.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/dos_time.h"
#include "sim/machine.h"
#include "sim/machine_costs.h"
#include "common/trace.h"

namespace bbflash::sim {
namespace {

// The fixed fields set here come back as dwords: vendor and device as 0x71908086 at offset 0x00,
// class and revision as 0x06000003 at 0x08, and the subsystem as 0x11223344 at 0x2C.
PlainPciConfig Bridge() {
  PlainPciConfig p;
  p.bus = 0;
  p.device = 0;
  p.vendor_id = 0x8086;
  p.device_id = 0x7190;
  p.class_code = 0x060000;
  p.revision = 0x03;
  p.command = 0x0006;
  p.subsystem = 0x11223344;
  return p;
}

MachineConfig WithBridge() {
  MachineConfig m;
  m.pci.push_back(Bridge());
  return m;
}

TEST(MachinePci, AbsentFunctionReadsAllOnesAtEachWidthAndDropsWrites) {
  Machine m(WithBridge());
  struct Case {
    std::uint8_t bus, devfn;
  };
  // devfn 1 is device 0 function 1 and devfn 8 is device 1 function 0, so no case reaches the
  // bridge at 00:00.0.
  for (Case c : {Case{0, 1}, Case{0, 8}, Case{1, 0}, Case{255, 0xFF}}) {
    m.PciWriteDword(c.bus, c.devfn, 0x04, 0);
    EXPECT_EQ(m.PciReadByte(c.bus, c.devfn, 0x00), 0xFF);
    EXPECT_EQ(m.PciReadWord(c.bus, c.devfn, 0x02), 0xFFFF);
    EXPECT_EQ(m.PciReadDword(c.bus, c.devfn, 0x2C), 0xFFFFFFFFu);
    EXPECT_EQ(m.PciAccessesOf(c.bus, c.devfn), 0u);
  }
  // The bridge itself was never touched by those accesses.
  EXPECT_EQ(m.PciAccessesOf(0, 0), 0u);
  // Four cases each make one write and three reads, so 16 accesses are counted machine-wide even
  // though no function counts any of them.
  EXPECT_EQ(m.stats().pci_accesses, 16u);
}

TEST(MachinePci, ReadOnlyFieldsIgnoreWritesAndCommandBitsTakeThem) {
  Machine m(WithBridge());
  struct Write {
    std::uint8_t off;
    unsigned width;
  };
  // Zero is written over vendor/device, class/revision, the subsystem and the status word at 0x06,
  // at several widths; after each write the fixed fields must read back unchanged.
  for (Write w : {Write{0x00, 4}, Write{0x00, 2}, Write{0x02, 1}, Write{0x08, 4}, Write{0x09, 1}, Write{0x2C, 4},
                  Write{0x2E, 2}, Write{0x06, 2}}) {
    if (w.width == 4) m.PciWriteDword(0, 0, w.off, 0);
    if (w.width == 2) m.PciWriteWord(0, 0, w.off, 0);
    if (w.width == 1) m.PciWriteByte(0, 0, w.off, 0);
    EXPECT_EQ(m.PciReadDword(0, 0, 0x00), 0x71908086u) << int(w.off);
    EXPECT_EQ(m.PciReadDword(0, 0, 0x08), 0x06000003u) << int(w.off);
    EXPECT_EQ(m.PciReadDword(0, 0, 0x2C), 0x11223344u) << int(w.off);
  }
  m.PciWriteWord(0, 0, 0x04, 0x0003);
  EXPECT_EQ(m.PciReadWord(0, 0, 0x04), 0x0003);
  // A dword write over command and status changes only the command bits.
  m.PciWriteDword(0, 0, 0x04, 0xFFFF0000u);
  // The write's low half clears the command word, and its high half of ones leaves status still
  // reading zero.
  EXPECT_EQ(m.PciReadDword(0, 0, 0x04), 0x00000000u);
  EXPECT_GT(m.PciAccessesOf(0, 0), 0u);
}

TEST(MachinePci, WordAndDwordOffsetsAreAlignedBeforeTheyReachTheFunction) {
  Machine m(WithBridge());
  // Word reads drop bit 0 of the offset, so 0x03 reads the word at 0x02 and 0x01 reads the one at
  // 0x00.
  EXPECT_EQ(m.PciReadWord(0, 0, 0x03), 0x7190);      // 0x02
  EXPECT_EQ(m.PciReadWord(0, 0, 0x01), 0x8086);      // 0x00
  EXPECT_EQ(m.PciReadDword(0, 0, 0x2F), 0x11223344u);  // 0x2C
  EXPECT_EQ(m.PciReadDword(0, 0, 0x0A), 0x06000003u);  // 0x08
  EXPECT_EQ(m.PciReadByte(0, 0, 0x03), 0x71);        // bytes stay where they are
  // Offset 0x05 aligns down to 0x04, so the write lands on the command word.
  m.PciWriteWord(0, 0, 0x05, 0x0002);                 // lands on the command word
  EXPECT_EQ(m.PciReadWord(0, 0, 0x04), 0x0002);
}

TEST(MachineMemory, MappingFailsBelowOneMegabyteAndAtInjectedFaults) {
  MachineConfig cfg;
  cfg.map_faults = {0xE0000000u};
  Machine m(cfg);
  struct Case {
    std::uint32_t phys;
    bool ok;
    std::uint32_t base;
  };
  // Three addresses below 0x00100000 fail; the base is the address with its low four bits cleared,
  // so 0xE0000007 shares the faulted base 0xE0000000 and fails, while 0xE0000010 maps. That gives
  // five failures in all.
  for (Case c : {Case{0x000C0000u, false, 0}, Case{0x000FFFFFu, false, 0}, Case{0x000FFFF0u, false, 0},
                 Case{0x00100000u, true, 0x00100000u}, Case{0x0010000Fu, true, 0x00100000u},
                 Case{0xD000000Cu, true, 0xD0000000u}, Case{0xE0000000u, false, 0}, Case{0xE0000007u, false, 0},
                 Case{0xE0000010u, true, 0xE0000010u}}) {
    const hw::Window w = m.MapPhysical(c.phys);
    EXPECT_EQ(w.valid(), c.ok) << std::hex << c.phys;
    if (c.ok) {
      EXPECT_EQ(w.access().phys_base(), c.base) << std::hex << c.phys;
      // Every successful map is released, so the count of open windows ends at zero.
      m.UnmapPhysical(w);
    }
  }
  EXPECT_EQ(m.open_windows(), 0u);
  EXPECT_EQ(m.stats().bad_unmaps, 0u);
  EXPECT_EQ(m.stats().map_failures, 5u);
}

TEST(MachineMemory, NothingDecodedReadsAllOnesAndDropsWrites) {
  Machine m(WithBridge());
  // No device decodes 0xF0000000, so writes there vanish and reads return all ones; port 0xC0E0
  // behaves the same.
  const hw::Window w = m.MapPhysical(0xF0000000u);
  ASSERT_TRUE(w.valid());
  w.Write32(0x10, 0x12345678u);
  w.Write8(0x20, 0x00);
  EXPECT_EQ(w.Read32(0x10), 0xFFFFFFFFu);
  EXPECT_EQ(w.Read8(0x20), 0xFF);
  EXPECT_EQ(m.PortRead32(0xC0E0), 0xFFFFFFFFu);
  m.UnmapPhysical(w);
  // The second release finds no mapped window and is counted in bad_unmaps instead.
  m.UnmapPhysical(w);  // released twice: the second is not a mapped window
  EXPECT_EQ(m.stats().bad_unmaps, 1u);
}

// Each kind of operation costs its fixed virtual time.
TEST(MachineTime, EveryOperationCostsItsVirtualTime) {
  MachineConfig cfg = WithBridge();
  // The fine clock makes WaitMs(7) cost exactly 7 ms; under the DOS clock a wait ends on a tick.
  cfg.clock = ClockKind::Fine;
  Machine m(cfg);
  const hw::Window w = m.MapPhysical(0x00200000u);
  struct Case {
    const char* what;
    std::function<void()> op;
    Nanos cost;
  };
  // The map case includes its unmap; the trace test shows each costs 50 us, which makes 100 us.
  // Querying the privilege level costs nothing.
  const std::vector<Case> cases = {
      {"pci read", [&] { (void)m.PciReadDword(0, 0, 0); }, 10 * Us},
      {"pci read absent", [&] { (void)m.PciReadByte(3, 0, 0); }, 10 * Us},
      {"pci write", [&] { m.PciWriteWord(0, 0, 4, 3); }, 10 * Us},
      {"window read 8", [&] { (void)w.Read8(0); }, 1 * Us},
      {"window read 32", [&] { (void)w.Read32(0); }, 1 * Us},
      {"window write 8", [&] { w.Write8(0, 1); }, 1 * Us},
      {"window write 32", [&] { w.Write32(0, 1); }, 1 * Us},
      {"io read", [&] { (void)m.PortRead32(0x80); }, 1 * Us},
      {"io write", [&] { m.PortWrite8(0x80, 1); }, 1 * Us},
      {"time", [&] { (void)m.GetTime(); }, 15 * Us},
      {"date", [&] { (void)m.GetDate(); }, 15 * Us},
      {"keyboard", [&] { (void)m.KeyWaiting(); }, 10 * Us},
      {"map", [&] { m.UnmapPhysical(m.MapPhysical(0x00300000u)); }, 100 * Us},
      {"failed map", [&] { (void)m.MapPhysical(0x1000u); }, 50 * Us},
      {"fine wait", [&] { m.WaitMs(7); }, 7 * Ms},
      {"privilege", [&] { (void)m.PrivilegeLevel(); }, 0},
  };
  // Each cost is the clock's change across one call, so the cases do not depend on their order.
  for (const Case& c : cases) {
    const Nanos before = m.clock().now();
    c.op();
    EXPECT_EQ(m.clock().now() - before, c.cost) << c.what;
  }
}

TEST(MachineTime, FineClockCountsMillisecondsFromTheRunStart) {
  MachineConfig cfg;
  cfg.clock = ClockKind::Fine;
  Machine m(cfg);
  m.WaitMs(5);
  // StartRun sets the origin of ClockMs, so the 5 ms waited before it are not counted.
  m.StartRun();
  EXPECT_EQ(m.ClockMs(), 0u);
  m.WaitMs(3);
  EXPECT_EQ(m.ClockMs(), 3u);
  m.WaitMs(250);
  EXPECT_EQ(m.ClockMs(), 253u);
}

TEST(DosTime, WholeTicksGiveHundredthsInStepsOfFiveOrSix) {
  EXPECT_EQ(TicksIn(0), 0u);
  // One tick is 65,536 / 1,193,182 s, about 54.9254 ms, so 54,925,000 ns is still tick 0 and
  // 54,926,000 ns is tick 1.
  EXPECT_EQ(TicksIn(54'925'000), 0u);   // just short of the first tick (54.9254 ms)
  EXPECT_EQ(TicksIn(54'926'000), 1u);
  EXPECT_EQ(TicksIn(1 * Sec), 18u);
  EXPECT_EQ(TicksIn(3600 * Sec), 65543u);        // 18.2065 Hz
  EXPECT_EQ(TicksIn(86400 * Sec), 1573042u);      // 86,400 x 1,193,182 / 65,536 = 1,573,042.6
  EXPECT_EQ(TicksIn(1'000'000 * Sec), 18'206'512u);

  const DosDateTime start;  // 2026-01-05 09:00:00.00
  int prev = 0;
  std::vector<int> steps;
  // A tick is about 5.49 hundredths, so hundredths sampled 1 ms after each of 40 ticks rise by 5
  // or 6 each time; 40 ticks stay inside the first minute, so seconds never wrap.
  for (int tick = 1; tick <= 40; ++tick) {
    // 1 ms after each tick.
    const Nanos at = static_cast<Nanos>(tick) * 65536 * Sec / 1193182 + Ms;
    const DosDateTime t = DosTimeAfter(start, at);
    const int h = (t.seconds * 100 + t.hundredths);
    steps.push_back(h - prev);
    prev = h;
  }
  for (int s : steps) EXPECT_TRUE(s == 5 || s == 6) << s;
}

TEST(DosTime, MidnightRollsTheDate) {
  struct Case {
    DosDateTime start;
    Nanos after;
    DosDateTime want;
  };
  // The cases cross a day, a year's end, a leap day in 2024 and its absence in 2026; 60 s is 1,092
  // whole ticks, about 59.978 s, which reads as 59.97.
  const std::vector<Case> cases = {
      {{2026, 1, 5, 23, 59, 59, 95}, 110 * Ms, {2026, 1, 6, 0, 0, 0, 5}},
      {{2025, 12, 31, 23, 59, 59, 99}, 60 * Ms, {2026, 1, 1, 0, 0, 0, 4}},
      {{2024, 2, 28, 23, 59, 59, 99}, 60 * Ms, {2024, 2, 29, 0, 0, 0, 4}},
      {{2026, 2, 28, 23, 59, 59, 99}, 60 * Ms, {2026, 3, 1, 0, 0, 0, 4}},
      {{2026, 1, 5, 9, 0, 0, 0}, 0, {2026, 1, 5, 9, 0, 0, 0}},
      {{2026, 1, 5, 9, 0, 0, 0}, 60 * Sec, {2026, 1, 5, 9, 0, 59, 97}},
  };
  for (const Case& c : cases) {
    const DosDateTime t = DosTimeAfter(c.start, c.after);
    EXPECT_EQ(t.year, c.want.year);
    EXPECT_EQ(t.month, c.want.month);
    EXPECT_EQ(t.day, c.want.day);
    EXPECT_EQ(t.hours, c.want.hours);
    EXPECT_EQ(t.minutes, c.want.minutes);
    EXPECT_EQ(t.seconds, c.want.seconds);
    EXPECT_EQ(t.hundredths, c.want.hundredths) << int(c.want.day) << " " << c.after;
  }
}

TEST(MachineTime, DosTimeOfDayComesFromTheMachineStartAndTheTicks) {
  MachineConfig cfg;
  cfg.start = {2026, 1, 5, 23, 59, 59, 90};
  Machine m(cfg);
  const hw::DosTime t0 = m.GetTime();
  EXPECT_EQ(t0.hours, 23);
  EXPECT_EQ(t0.hundredths, 90);
  m.WaitMs(200);  // crosses midnight
  const hw::DosDate d = m.GetDate();
  const hw::DosTime t1 = m.GetTime();
  EXPECT_EQ(d.day, 6);
  EXPECT_EQ(t1.hours, 0);
  // A DOS wait of 200 ms ends on a tick: four ticks (219.7 ms) lie within half a tick.
  EXPECT_GE(m.clock().now(), 4 * 54'925'000u);
  // The end is allowed 100 us past four ticks to cover the time and date calls made around the
  // wait.
  EXPECT_LT(m.clock().now(), 4 * 54'926'000u + 100 * Us);
}

TEST(MachineTime, DosWaitOfOneMillisecondEndsAtTheFirstTick) {
  Machine m(MachineConfig{});
  m.StartRun();
  const Nanos before = m.clock().now();
  m.WaitMs(1);
  // The one-millisecond wait runs to the first tick, and a DOS-clock ClockMs reading is always a
  // whole number of hundredths, so it is a multiple of 10.
  EXPECT_GE(m.clock().now(), 54'925'000u);
  EXPECT_LT(m.clock().now(), 54'926'000u + 15 * Us);
  EXPECT_GT(m.clock().now(), before);
  EXPECT_EQ(m.ClockMs() % 10, 0u);
}

TEST(MachineTime, RunPastTheLimitIsAHang) {
  for (ClockKind kind : {ClockKind::Dos, ClockKind::Fine}) {
    MachineConfig cfg;
    cfg.clock = kind;
    cfg.max_virtual = 2 * Sec;
    Machine m(cfg);
    m.StartRun();
    // The 1500 ms wait stays under the 2 s limit; the next wait would cross it, so it throws
    // MachineHung and leaves the clock past 2 s.
    m.WaitMs(1500);
    EXPECT_THROW(m.WaitMs(1000), MachineHung);
    EXPECT_GT(m.clock().now(), 2 * Sec);
  }
  // A key poll that never sees a key is stopped the same way.
  MachineConfig cfg;
  cfg.max_virtual = 1 * Sec;
  Machine m(cfg);
  // Each key poll costs 10 us, so with no key the polls reach the 1 s limit and hang.
  EXPECT_THROW(
      while (!m.KeyWaiting()) {
      },
      MachineHung);
}

TEST(MachineTime, PowerGoesAtItsTimeAndTheLastOperationDoesNotHappen) {
  MachineConfig cfg = WithBridge();
  cfg.power_loss_at = 1 * Ms;
  Machine m(cfg);
  common::StringTrace trace;
  m.set_trace(&trace);
  int done = 0;
  EXPECT_THROW(
      for (;;) {
        m.PciWriteWord(0, 0, 4, static_cast<std::uint16_t>(done & 1));
        ++done;
      },
      PowerLost);
  EXPECT_EQ(m.clock().now(), 1 * Ms);
  // Each write costs 10 us and the loss is at 1000 us; the count of 99 accesses shows the cut
  // write never reached the function.
  EXPECT_EQ(done, 99);  // the hundredth write would end at 1 ms: the power is gone then
  EXPECT_EQ(m.PciAccessesOf(0, 0), 99u);
}

// The record store: a record is durable only once its write is through; a
// power loss during the write leaves the record that was there before.
TEST(MachineRecords, WriteReadRemoveAndAPowerLossDuringAWrite) {
  const std::vector<std::uint8_t> a = {1, 2, 3};
  const std::vector<std::uint8_t> b = {9};
  {
    Machine m(MachineConfig{});
    std::vector<std::uint8_t> got;
    EXPECT_FALSE(m.ReadRecord("r", got));
    EXPECT_TRUE(m.WriteRecord("r", a));
    EXPECT_TRUE(m.ReadRecord("r", got));
    EXPECT_EQ(got, a);
    EXPECT_TRUE(m.WriteRecord("r", b));  // replaced
    EXPECT_TRUE(m.ReadRecord("r", got));
    EXPECT_EQ(got, b);
    EXPECT_EQ(m.RecordNames(), std::vector<std::string>{"r"});
    EXPECT_TRUE(m.RemoveRecord("r"));
    EXPECT_FALSE(m.ReadRecord("r", got));
    EXPECT_TRUE(m.RecordNames().empty());
    EXPECT_GE(m.clock().now(), 2 * Costs.record_write + Costs.record_remove) << "each call takes its time";
  }
  {
    MachineConfig cfg;
    // The loss falls halfway through the second write, after the first has finished.
    cfg.power_loss_at = Costs.record_write + Costs.record_write / 2;
    Machine m(cfg);
    EXPECT_TRUE(m.WriteRecord("r", a));
    EXPECT_THROW((void)m.WriteRecord("r", b), PowerLost);
    EXPECT_EQ(m.records().at("r"), a) << "the interrupted write never landed";
  }
}

TEST(MachineKeyboard, KeyWaitsFromItsTimeAndStaysWaiting) {
  MachineConfig cfg;
  cfg.key_at = 1 * Ms;
  Machine m(cfg);
  int polls = 0;
  while (!m.KeyWaiting()) ++polls;
  EXPECT_EQ(polls, 99);  // each poll costs 10 us
  EXPECT_TRUE(m.KeyWaiting());
  EXPECT_TRUE(m.KeyWaiting());

  // Without a key time, a key source (the terminal) may serve.
  Machine t(MachineConfig{});
  int asked = 0;
  // The source is asked on each poll and reports a key from the third poll on.
  t.set_key_source([&] { return ++asked >= 3; });
  EXPECT_FALSE(t.KeyWaiting());
  EXPECT_FALSE(t.KeyWaiting());
  EXPECT_TRUE(t.KeyWaiting());
  // With no key time and no source, no key ever comes.
  Machine none(MachineConfig{});
  EXPECT_FALSE(none.KeyWaiting());
}

TEST(MachineRestart, ResetsOrReturnsAsTheMachineSays) {
  MachineConfig resets;
  Machine a(resets);
  // A default config resets on restart, which surfaces as MachineReset.
  EXPECT_THROW(a.Restart(), MachineReset);
  EXPECT_EQ(a.stats().restarts, 1u);

  MachineConfig returns;
  returns.restart = RestartKind::Returns;
  Machine b(returns);
  b.Restart();
  EXPECT_EQ(b.stats().restarts, 1u);
  EXPECT_EQ(b.stats().reset_pulses, 1u);  // the keyboard-controller pulse was tried

  // A reset pulse written by the program resets a machine that resets.
  Machine c(resets);
  c.PortWrite8(0x64, 0x00);
  // Writing 0x00 to port 0x64 does nothing, while 0xFE is the reset pulse.
  EXPECT_THROW(c.PortWrite8(0x64, 0xFE), MachineReset);
}

TEST(MachineTrace, OneLinePerAccessWithTimeOperationTargetWidthValue) {
  MachineConfig cfg = WithBridge();
  cfg.clock = ClockKind::Fine;
  Machine m(cfg);
  common::StringTrace trace;
  m.set_trace(&trace);
  (void)m.PciReadWord(0, 0, 0x02);
  // devfn 0x0A is device 1 function 2, which the trace prints as 00:01.2.
  m.PciWriteByte(0, 0x0A, 0x3C, 0x5A);
  const hw::Window w = m.MapPhysical(0x00100004u);
  (void)w.Read8(3);
  w.Write32(8, 0xCAFEu);
  m.UnmapPhysical(w);
  (void)m.MapPhysical(0x8000u);
  (void)m.PortRead32(0xC0E0);
  (void)m.KeyWaiting();
  (void)m.GetTime();
  m.WaitMs(2);
  // Each line starts with the clock after its operation: 10 us per PCI access, 50 us for a map, an
  // unmap or a failed map, 1 us per window or port access, 10 us for a key poll, 15 us for the
  // time call and 2 ms for the wait. Window offsets count from the mapped base 0x100000, not from
  // the requested 0x100004, so offset 3 prints as 0x00100003.
  EXPECT_EQ(trace.text(),
            "10000 pci-read 00:00.0+0x02 2 0x7190\n"
            "20000 pci-write 00:01.2+0x3C 1 0x5A\n"
            "70000 map 0x100004 0x20000 0x100000\n"
            "71000 mem-read none:0x00100003 1 0xFF\n"
            "72000 mem-write none:0x00100008 4 0x0000CAFE\n"
            "122000 unmap 0x100000 - ok\n"
            "172000 map 0x8000 0x20000 fail\n"
            "173000 io-read 0xC0E0 4 0xFFFFFFFF\n"
            "183000 key - - 0\n"
            "198000 time - - 09:00:00.00\n"
            "2198000 wait-ms - - 2\n");
}

}  // namespace
}  // namespace bbflash::sim
