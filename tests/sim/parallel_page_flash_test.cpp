/*
 * Tests the page-write parallel flash model through ParallelBench, one virtual microsecond per
 * access. A program command, or a plain write when software protection is off, opens a page load
 * that latches written bytes. The load ends in one of three ways: when byte_load_window passes
 * after the last byte, when a write hits another page, or when a read arrives. A write cycle of
 * program_time then replaces the whole page, during which reads return poll status and writes are
 * dropped and counted as ignored. The tests also cover chip erase, data protection, fault settings
 * and power cuts at each stage.
 */
#include "sim/parallel_page_flash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/parallel_bench.h"

namespace bbflash::sim {
namespace {

// Two different per-offset patterns (mod 256), so loaded bytes, untouched bytes and erased bytes
// can all be told apart.
constexpr std::uint8_t Old(std::uint32_t o) { return static_cast<std::uint8_t>(o * 7 + 3); }
constexpr std::uint8_t New(std::uint32_t o) { return static_cast<std::uint8_t>(o * 13 + 0x40); }

void FillOld(ParallelBench& b) {
  for (std::uint32_t o = 0; o < b.spec->size; ++o) b.cells()[o] = Old(o);
}

// The part's window: how long after the last loaded byte the load closes and the write cycle
// starts.
Nanos Window(const ParallelBench& b) { return b.spec->byte_load_window; }

// The bits a poll read must show: the polled byte with bit 7 complemented;
// bit 6 is checked for toggling separately.
void ExpectPolling(ParallelBench& b, std::uint32_t addr, std::uint8_t last) {
  const std::uint8_t r1 = b.Read(addr);
  const std::uint8_t r2 = b.Read(addr);
  EXPECT_EQ(r1 & 0x80, (~last) & 0x80);
  EXPECT_EQ(r2 & 0x80, (~last) & 0x80);
  EXPECT_EQ(r1 & 0x3F, last & 0x3F);
  EXPECT_NE(r1 & 0x40, r2 & 0x40) << "bit 6 must toggle from read to read";
}

TEST(ParallelPageFlash, PageWriteReplacesLoadedBytesAfterWindowAndWriteCycle) {
  struct Case {
    std::string_view part;
    // Parts whose spec erases unloaded bytes to 0xFF; on the others those bytes come back as
    // garbage.
    bool unloaded_ff;  // else garbage
  };
  for (const Case c : {Case{"AT29C010A", false}, Case{"AT29LV256", false}, Case{"AT29C040A", false},
                       Case{"W29EE011", true}, Case{"W29EE512", true}, Case{"29EE010", true},
                       Case{"29LE512", true}}) {
    SCOPED_TRACE(std::string(c.part));
    ParallelBench b(c.part, true);
    FillOld(b);
    const std::uint32_t page = b.spec->page;
    // A page-aligned base three pages in, so the bytes on either side of the page can be checked
    // as untouched.
    const std::uint32_t base = 3 * page;
    b.Command(0xA0);
    // Load the first half of the page, skipping every fourth byte.
    std::vector<bool> loaded(page, false);
    // Bytes with i % 4 == 3 are skipped, which loads page/2 - page/8 bytes; for a 128-byte page
    // that is 64 - 16 = 48.
    for (std::uint32_t i = 0; i < page / 2; ++i) {
      if (i % 4 == 3) continue;
      b.Write(base + i, New(base + i));
      loaded[i] = true;
    }
    // The highest loaded byte: with page/2 a multiple of 4, index page/2 - 1 has i % 4 == 3 and is
    // skipped. For a 128-byte page, byte 63 is skipped and byte 62 is the last.
    const std::uint8_t last = New(base + page / 2 - 2);
    // The window runs from the end of the last load write.
    const Nanos cycle_start = b.clock.now() + Window(b);

    // Still loading at the end of the window: the array is untouched.
    b.WaitUntil(cycle_start);
    // At cycle_start itself the load is still open, so settling must leave the array unchanged.
    b.part->Settle();
    EXPECT_EQ(b.cells()[base], Old(base));
    // Once the window has run out the write cycle runs: reads poll, writes are lost.
    b.Wait(Us);
    ExpectPolling(b, base + 5, last);
    b.Write(base, 0x00);
    EXPECT_EQ(b.part->counters().commands_ignored, 1u);
    // The two polling reads then land at program_time - 2 us and - 1 us, both still inside the
    // cycle.
    b.WaitUntil(cycle_start + b.spec->program_time - 3 * Us);  // two reads to go
    ExpectPolling(b, 0, last);
    EXPECT_EQ(b.cells()[base], Old(base)) << "programming is never instant";

    b.WaitUntil(cycle_start + b.spec->program_time);
    for (std::uint32_t i = 0; i < page; ++i) {
      SCOPED_TRACE(i);
      const std::uint8_t got = b.Read(base + i);
      if (loaded[i]) {
        EXPECT_EQ(got, New(base + i));
      } else if (c.unloaded_ff) {
        EXPECT_EQ(got, 0xFF);
      } else {
        EXPECT_NE(got, Old(base + i)) << "unloaded bytes are garbage, not old data";
      }
    }
    // The bytes just below and just above the page must keep their old values.
    EXPECT_EQ(b.Read(base - 1), Old(base - 1));
    EXPECT_EQ(b.Read(base + page), Old(base + page));
    EXPECT_EQ(b.part->counters().pages_programmed, 1u);
    // Counts loaded bytes, not the page size.
    EXPECT_EQ(b.part->counters().bytes_programmed, page / 2 - page / 8);
  }
}

TEST(ParallelPageFlash, ProgrammingCanSetBitsAndGarbageDiffersBetweenCycles) {
  ParallelBench b("AT29C512", true);
  for (auto& cell : b.cells()) cell = 0x00;
  for (int round = 0; round < 2; ++round) {
    b.Command(0xA0);
    // Every cell starts at 0x00, so reading 0xFF here shows the page write can set bits.
    b.Write(0x80, 0xFF);  // 0 -> 1 needs the page write's own erase
    b.Wait(Window(b) + b.spec->program_time + Us);
  }
  EXPECT_EQ(b.Read(0x80), 0xFF);
  int same = 0;
  // Keeps the unloaded bytes 0x81 to 0xFF as left by the last cycle, to compare with the next
  // cycle's garbage.
  std::vector<std::uint8_t> first(b.cells().begin() + 0x81, b.cells().begin() + 0x100);
  b.Command(0xA0);
  b.Write(0x80, 0xFF);
  b.Wait(Window(b) + b.spec->program_time + Us);
  b.part->Settle();
  for (std::uint32_t i = 0x81; i < 0x100; ++i) same += b.cells()[i] == first[i - 0x81] ? 1 : 0;
  // Fewer than 16 of those 127 bytes may repeat.
  EXPECT_LT(same, 16) << "garbage should not repeat the previous contents";
}

TEST(ParallelPageFlash, ByteLoadWindowRunsFromTheLastByte) {
  struct Case {
    std::string_view part;
    std::optional<Nanos> fault_window;
    Nanos gap;
    bool second_loaded;
  };
  // The boundaries show the part's window: 150 us still loads on AT29C010A and 151 us does not,
  // 300 and 301 us on W29EE011. A fault window replaces the spec one, even when it is shorter.
  const Case cases[] = {
      {"AT29C010A", std::nullopt, 150 * Us, true},
      {"AT29C010A", std::nullopt, 151 * Us, false},
      {"W29EE011", std::nullopt, 300 * Us, true},
      {"W29EE011", std::nullopt, 301 * Us, false},
      {"W29EE011", 20 * Us, 20 * Us, true},
      {"W29EE011", 20 * Us, 50 * Us, false},  // the short fault window wins
      {"AT29C010A", 40 * Us, 41 * Us, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << " gap " << c.gap);
    FlashFaults f;
    f.byte_load_window = c.fault_window;
    ParallelBench b(c.part, true, f);
    for (auto& cell : b.cells()) cell = 0x11;
    b.Command(0xA0);
    b.Write(0x200, 0x22);
    // The Write below adds the last microsecond, so the gap between the two writes is exactly
    // c.gap.
    b.Wait(c.gap - Us);  // the write itself costs the last microsecond
    b.Write(0x201, 0x33);
    b.Wait(Sec);
    EXPECT_EQ(b.Read(0x200), 0x22);
    if (c.second_loaded) {
      EXPECT_EQ(b.Read(0x201), 0x33);
      EXPECT_EQ(b.part->counters().commands_ignored, 0u);
    } else {
      // The window had closed, so the first byte's cycle ran and the second write fell inside it.
      EXPECT_NE(b.Read(0x201), 0x33);
      EXPECT_EQ(b.part->counters().commands_ignored, 1u) << "a write during the cycle is lost";
    }
  }
}

TEST(ParallelPageFlash, CommandWithoutDataLoadsNothing) {
  ParallelBench b("W29EE011", true);
  FillOld(b);
  b.Command(0xA0);
  // With no byte loaded, no write cycle ever starts.
  b.Wait(Sec);
  EXPECT_EQ(b.Read(0x100), Old(0x100));
  EXPECT_EQ(b.part->counters().pages_programmed, 0u);
}

TEST(ParallelPageFlash, WriteToAnotherPageEndsTheLoadAndIsDropped) {
  ParallelBench b("AT29C010A", true);
  FillOld(b);
  b.Command(0xA0);
  b.Write(0x1000, 0xA1);
  b.Write(0x1001, 0xA2);
  // This write ends the load and is itself dropped, counted as ignored, and the cycle starts at
  // once.
  b.Write(0x1080, 0xB1);  // next page: the load ends here
  const Nanos start = b.clock.now();
  EXPECT_EQ(b.part->counters().commands_ignored, 1u);
  // The poll reflects 0xA2, the last byte loaded before the load ended.
  ExpectPolling(b, 0x1000, 0xA2);
  b.WaitUntil(start + b.spec->program_time);
  EXPECT_EQ(b.Read(0x1000), 0xA1);
  EXPECT_EQ(b.Read(0x1001), 0xA2);
  EXPECT_EQ(b.Read(0x1080), Old(0x1080));
  EXPECT_EQ(b.part->counters().pages_programmed, 1u);
}

TEST(ParallelPageFlash, ReadDuringLoadStartsTheWriteCycleAtOnce) {
  ParallelBench b("W29EE011", true);
  FillOld(b);
  b.Command(0xA0);
  b.Write(0x400, 0x0F);
  b.Write(0x401, 0x8F);
  const std::uint8_t r = b.Read(0x400);  // well inside the window
  const Nanos start = b.clock.now();
  // Bit 6 toggles, so it is masked off with 0xBF. The last byte 0x8F with bit 7 inverted gives
  // 0x0F.
  EXPECT_EQ(r & 0xBF, 0x0F) << "the poll value of the last byte, bit 7 complemented";
  b.Write(0x402, 0x55);  // the load is over: lost
  EXPECT_EQ(b.part->counters().commands_ignored, 1u);
  // The read below costs one microsecond and so lands at program_time - 1 us; the inverted bit 7
  // of 0x8F reads 0.
  b.WaitUntil(start + b.spec->program_time - 2 * Us);  // the read costs one
  EXPECT_EQ(b.Read(0x401) & 0x80, 0x00);
  b.WaitUntil(start + b.spec->program_time);
  EXPECT_EQ(b.Read(0x400), 0x0F);
  EXPECT_EQ(b.Read(0x401), 0x8F);
  // 0x402 was never latched, and this part erases unloaded bytes.
  EXPECT_EQ(b.Read(0x402), 0xFF);
}

TEST(ParallelPageFlash, SoftwareDataProtection) {
  ParallelBench b("AT29C256", true);
  FillOld(b);
  // Long enough for any load to close and its write cycle to finish.
  const Nanos settle = Window(b) + b.spec->program_time + Us;
  // Protected: a plain write is ignored.
  b.Write(0x40, 0x00);
  b.Wait(settle);
  EXPECT_EQ(b.Read(0x40), Old(0x40));
  EXPECT_EQ(b.part->counters().commands_ignored, 1u);
  // A broken six-cycle sequence leaves protection on.
  b.Command(0x80);
  b.Write(0x5555, 0xAA);
  b.Write(0x2AAA, 0x55);
  b.Write(0x5555, 0x21);
  b.Write(0x40, 0x00);
  b.Wait(settle);
  EXPECT_EQ(b.Read(0x40), Old(0x40));
  // AA/55/80/AA/55/20 turns it off: a plain write opens a page load by itself.
  b.SixCycle(0x20);
  auto* page = dynamic_cast<ParallelPageFlash*>(b.part.get());
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->protection_on());
  b.Write(0x40, 0x00);
  b.Write(0x41, 0x01);
  b.Wait(settle);
  EXPECT_EQ(b.Read(0x40), 0x00);
  EXPECT_EQ(b.Read(0x41), 0x01);
  // The program command turns it back on for good.
  b.Command(0xA0);
  b.Write(0x80, 0x80);
  b.Wait(settle);
  EXPECT_TRUE(page->protection_on());
  EXPECT_EQ(b.Read(0x80), 0x80);
  b.Write(0x80, 0x7F);
  b.Wait(settle);
  EXPECT_EQ(b.Read(0x80), 0x80);
}

TEST(ParallelPageFlash, UnprotectedAtStartTakesPlainWrites) {
  ParallelBench b("W29EE011", false);
  FillOld(b);
  b.Write(0x10, 0x42);
  b.Wait(Window(b) + b.spec->program_time + Us);
  EXPECT_EQ(b.Read(0x10), 0x42);
  // 0x11 was not loaded, and on this part unloaded bytes of the page come back erased.
  EXPECT_EQ(b.Read(0x11), 0xFF);
}

TEST(ParallelPageFlash, ChipEraseIsOneWriteCycle) {
  for (std::string_view name : {"AT29C020", "W29EE011", "29EE512"}) {
    SCOPED_TRACE(std::string(name));
    ParallelBench b(name, true);
    FillOld(b);
    b.SixCycle(0x10);
    const Nanos start = b.clock.now();
    const std::uint8_t r1 = b.Read(7);
    const std::uint8_t r2 = b.Read(7);
    // Each chip erase in the loop runs as one write cycle of erase_time, timed from the last
    // command write; the part polls as if the target byte were 0xFF.
    EXPECT_EQ(r1 & 0x80, 0) << "bit 7 complements the erased 0xFF";
    EXPECT_NE(r1 & 0x40, r2 & 0x40);
    b.Write(0, 0xAA);  // ignored while busy
    b.WaitUntil(start + b.spec->erase_time - 2 * Us);
    EXPECT_EQ(b.Read(7) & 0x80, 0);
    b.WaitUntil(start + b.spec->erase_time);
    b.part->Settle();
    for (std::uint32_t o = 0; o < b.spec->size; ++o) ASSERT_EQ(b.cells()[o], 0xFF) << o;
    EXPECT_EQ(b.part->counters().erases, 1u);
    // Only the write to 0 during the erase is counted.
    EXPECT_EQ(b.part->counters().commands_ignored, 1u);
  }
}

TEST(ParallelPageFlash, HangNeverFinishes) {
  FlashFaults f;
  f.hang = true;
  ParallelBench b("AT29C010A", true, f);
  FillOld(b);
  b.Command(0xA0);
  b.Write(0x10, 0x99);
  b.Wait(100 * Sec);
  // Still polling after 100 s; the polled byte is the one loaded.
  ExpectPolling(b, 0x10, 0x99);
  b.part->Settle();
  EXPECT_EQ(b.cells()[0x10], Old(0x10));
}

TEST(ParallelPageFlash, StuckBitsNeverChange) {
  FlashFaults f;
  // Offset and mask of bits that keep their value. From 0x00, the erase leaves bits 0 and 7 of
  // 0x21 low (0x7E) and bit 4 of 0x30 low (0xEF). Programming 0x00 then needs no stuck bit to
  // change.
  f.stuck = {{0x21, 0x81}, {0x30, 0x10}};
  ParallelBench b("W29EE011", true, f);
  for (auto& cell : b.cells()) cell = 0x00;
  b.SixCycle(0x10);
  b.Wait(b.spec->erase_time + Us);
  EXPECT_EQ(b.Read(0x21), 0x7E);
  EXPECT_EQ(b.Read(0x30), 0xEF);
  EXPECT_EQ(b.Read(0x31), 0xFF);
  b.Command(0xA0);
  b.Write(0x21, 0x00);
  b.Write(0x30, 0x00);
  b.Wait(Window(b) + b.spec->program_time + Us);
  EXPECT_EQ(b.Read(0x21), 0x00);
  EXPECT_EQ(b.Read(0x30), 0x00);
  EXPECT_EQ(b.Read(0x22), 0xFF) << "an unloaded byte";
}

TEST(ParallelPageFlash, UnprotectablePartTakesPlainWrites) {
  FlashFaults f;
  f.unprotectable = true;
  // The fault keeps protection off even though the part was built protected.
  ParallelBench b("AT29C010A", true, f);
  FillOld(b);
  const Nanos settle = Window(b) + b.spec->program_time + Us;
  b.Write(0x300, 0x12);
  b.Wait(settle);
  EXPECT_EQ(b.Read(0x300), 0x12);
  // After this the plain write to 0x300 still loads a page, so the program command did not turn
  // protection on.
  b.Command(0xA0);  // would turn protection on
  b.Write(0x380, 0x34);
  b.Wait(settle);
  b.Write(0x300, 0x56);
  b.Wait(settle);
  EXPECT_EQ(b.Read(0x380), 0x34);
  EXPECT_EQ(b.Read(0x300), 0x56);
}

TEST(ParallelPageFlash, PowerLossInTheWriteCycleLeavesAPartlyWrittenPage) {
  struct Case {
    std::string_view part;
    std::uint32_t eighths;  // how far the cycle got
  };
  for (const Case c : {Case{"AT29C010A", 4}, Case{"AT29C010A", 1}, Case{"W29EE011", 6},
                       Case{"AT29C256", 0}}) {
    SCOPED_TRACE(testing::Message() << c.part << " " << c.eighths << "/8");
    ParallelBench b(c.part, true);
    FillOld(b);
    const std::uint32_t page = b.spec->page;
    const std::uint32_t base = 2 * page;
    b.Command(0xA0);
    for (std::uint32_t i = 0; i < page; ++i) b.Write(base + i, New(base + i));
    const Nanos start = b.clock.now() + Window(b);
    // (at `start` itself the load is still open: one microsecond more)
    b.WaitUntil(start + b.spec->program_time * c.eighths / 8 + Us);
    b.part->LosePower();
    // Bytes are written from the start of the page in proportion to elapsed time; with a 128-byte
    // page and 4/8, the first 64 bytes hold new data. The rest of the page has already lost its
    // old data, even at 0/8.
    const std::uint32_t done = page * c.eighths / 8;
    for (std::uint32_t i = 0; i < page; ++i) {
      SCOPED_TRACE(i);
      const std::uint8_t got = b.cells()[base + i];
      if (i < done) {
        EXPECT_EQ(got, New(base + i));
      } else if (b.spec->unloaded_bytes_erased) {
        EXPECT_EQ(got, 0xFF);
      } else {
        EXPECT_NE(got, Old(base + i));
      }
    }
    // The next page is outside the cycle and keeps its old bytes.
    EXPECT_EQ(b.cells()[base + page], Old(base + page));
    // The part comes back reading, its protection still on.
    EXPECT_EQ(b.Read(base + page), Old(base + page));
    // Protection is still on, so this plain write is ignored.
    b.Write(base + page, 0x00);
    b.Wait(Sec);
    EXPECT_EQ(b.Read(base + page), Old(base + page));
  }
}

TEST(ParallelPageFlash, PowerLossInOtherStates) {
  // during a chip erase, early or late: every cell is a mix of erased and old
  // bits, the last ones as much as the first
  for (const std::uint32_t quarters : {0u, 3u}) {
    ParallelBench b("AT29C010A", true);
    FillOld(b);
    b.SixCycle(0x10);
    // The extra microsecond puts the cut inside the erase cycle even when quarters is 0.
    b.Wait(b.spec->erase_time * quarters / 4 + Us);
    b.part->LosePower();
    std::uint32_t changed_low = 0;
    std::uint32_t changed_high = 0;
    const std::uint32_t half = b.spec->size / 2;
    for (std::uint32_t o = 0; o < b.spec->size; ++o) {
      ASSERT_EQ(b.cells()[o] & Old(o), Old(o)) << o;
      if (b.cells()[o] != Old(o)) ++(o < half ? changed_low : changed_high);
    }
    // Both halves of the array must be well affected, so a cut does not leave a finished front and
    // an untouched back.
    EXPECT_GT(changed_low, half / 2);
    EXPECT_GT(changed_high, half / 2);
  }
  {  // while loading: the latch is lost, the array untouched
    ParallelBench b("AT29C010A", true);
    FillOld(b);
    b.Command(0xA0);
    b.Write(0x10, 0x00);
    // Cutting power during the load loses the latched byte, and no write cycle follows.
    b.part->LosePower();
    b.Wait(Sec);
    EXPECT_EQ(b.Read(0x10), Old(0x10));
    EXPECT_EQ(b.Read(0x11), Old(0x11));
  }
  {  // a hung cycle never reached the cells
    FlashFaults f;
    f.hang = true;
    ParallelBench b("W29EE011", true, f);
    FillOld(b);
    b.Command(0xA0);
    b.Write(0x10, 0x00);
    b.Wait(Sec);
    // The hung cycle has run for a second without writing any cell, and losing power does not
    // write them either.
    b.part->LosePower();
    EXPECT_EQ(b.Read(0x10), Old(0x10));
    EXPECT_EQ(b.Read(0x11), Old(0x11));
  }
}

// A lone F0 is a reset only out of ID mode. In read mode, with protection off,
// it is a data byte that opens a page load (the page is then reprogrammed,
// its other bytes lost); with protection on it is ignored like any plain write.
TEST(ParallelPageFlash, LoneF0IsDataInReadMode) {
  struct Case {
    std::string_view part;
    bool protect;
    bool from_id_mode;
    bool page_changes;
  };
  // The last case enters ID mode first, so its lone F0 acts as a reset, and no page is written.
  const Case cases[] = {
      {"AT29C010A", false, false, true},
      {"W29EE011", false, false, true},
      {"AT29C010A", true, false, false},
      {"W29EE011", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << (c.protect ? " protected" : " unprotected")
                                    << (c.from_id_mode ? " in ID mode" : ""));
    ParallelBench b(c.part, c.protect);
    FillOld(b);
    if (c.from_id_mode) {
      b.Command(0x90);
      EXPECT_EQ(b.Read(0), b.spec->id & 0xFF);
    }
    // Offset 5 of page 3, so at + 1 lies in the same page.
    const std::uint32_t at = 3 * b.spec->page + 5;
    b.Write(at, 0xF0);
    b.Wait(Sec);
    if (c.page_changes) {
      EXPECT_EQ(b.Read(at), 0xF0);
      EXPECT_NE(b.Read(at + 1), Old(at + 1)) << "an unloaded byte of the page";
      EXPECT_EQ(b.part->counters().pages_programmed, 1u);
    } else {
      EXPECT_EQ(b.Read(at), Old(at));
      EXPECT_EQ(b.Read(at + 1), Old(at + 1));
      EXPECT_EQ(b.part->counters().pages_programmed, 0u);
    }
  }
}

TEST(ParallelPageFlash, AddressesWrapAtThePartSize) {
  ParallelBench b("AT29C256", true);
  FillOld(b);
  b.Command(0xA0);
  // 0x8041 is past the 32 KiB part, and only its low address bits reach the part.
  b.Write(0x8000 + 0x41, 0x5A);  // the 32 KiB part sees 0x41
  b.Wait(Sec);
  EXPECT_EQ(b.Read(0x41), 0x5A);
  // Reads wrap in the same way: 0x18041 also selects offset 0x41.
  EXPECT_EQ(b.Read(0x18041), 0x5A);
}

}  // namespace
}  // namespace bbflash::sim
