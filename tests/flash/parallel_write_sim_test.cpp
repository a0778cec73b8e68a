// The parallel algorithms against the simulated flash parts: what ends up in
// the part's own array, and what the algorithms report.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flash/parallel/parallel_write.h"
#include "flash/parallel/bus_tables.h"
#include "flash/parallel/part_id.h"
#include "record/open_close.h"
#include "sim_rom.h"

namespace bbflash::flash {
namespace {

using testing::Pattern;
using testing::RomSetup;
using testing::SimRom;

// The image buffer as the update hands it over: the image, 0xFF up to the
// write size, and the buffer's untouched zero bytes beyond.
std::vector<std::uint8_t> ImageBuffer(std::uint32_t size_w) {
  std::vector<std::uint8_t> buf(0x30000, 0x00);
  const auto img = Pattern(0xD000, 3);
  std::copy(img.begin(), img.end(), buf.begin());
  std::fill(buf.begin() + 0xD000, buf.begin() + size_w, std::uint8_t{0xFF});
  return buf;
}

// After a write of [0, size_w) every part address b whose window offset
// PhysAddr(b) lies in the written range holds the image byte (as the part's
// data pins see it: data_in of the byte stored at the window), and every other
// address of the part holds what it held before.
void ExpectWrittenAndKept(SimRom& r, const std::vector<std::uint8_t>& old,
                          const std::vector<std::uint8_t>& image, std::uint32_t size_w) {
  const auto& a = r.array();
  std::size_t bad = 0;
  for (std::uint32_t b = 0; b < a.size() && bad < 5; ++b) {
    const std::uint32_t w = PhysAddr(r.rs.discovery.bus, b);
    const std::uint8_t want = w < size_w ? r.rs.discovery.bus.data_in[image[w]] : old[b];
    if (a[b] != want) {
      ++bad;
      ADD_FAILURE() << std::hex << "part address 0x" << b << " (window 0x" << w << ") holds 0x"
                    << int{a[b]} << ", expected 0x" << int{want};
    }
  }
}

struct WriteCase {
  const char* part;
  sim::Wiring wiring;
  std::uint32_t size_w;
  std::uint32_t expect_count;
};

// Page and byte parts, straight and permuted, with the write sizes the update
// uses (whole 64 KB, and 0xFC00 leaving the HDCP area out). Nothing outside the
// written range may change: not the HDCP area, not the upper half of a 128 KB
// part (the byte-mode erase wipes it and must put it back), not the bytes of a
// permuted page that lie at or above the write size.
void RunWriteCases(const std::vector<WriteCase>& cases) {
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.wiring == sim::Wiring::Permuted ? " permuted " : " straight ") +
                 std::to_string(c.size_w));
    const sim::PartSpec* spec = sim::FindPart(c.part);
    ASSERT_NE(spec, nullptr);
    RomSetup s;
    s.part = c.part;
    s.wiring = c.wiring;
    s.contents = Pattern(spec->size, 11);
    SimRom r(s);
    const auto old = r.array();
    const auto image = ImageBuffer(c.size_w);
    const WriteResult res = WriteRomImage(r.rs.Rom(), r.crom, image.data(), c.size_w, spec->id);
    EXPECT_EQ(res.code(), WriteResult::Ok);
    if (c.expect_count != 0) {
      EXPECT_EQ(res.count(), c.expect_count);
    } else {
      std::uint32_t pages = 0;
      for (std::uint32_t e = 0; e < spec->size; e += spec->page) {
        if (PhysAddr(r.rs.discovery.bus, e) < c.size_w) pages += spec->page;
      }
      EXPECT_EQ(res.count(), pages);
    }
    ExpectWrittenAndKept(r, old, image, c.size_w);
    EXPECT_EQ(CountMatchingBytes(r.crom, image.data(), c.size_w), c.size_w);
  }
}

TEST(WriteRomImage, WritesTheRangeAndKeepsEverythingElse) {
  RunWriteCases({
      {"AT29C512", sim::Wiring::Straight, 0x10000, 0x10000},
      {"AT29C512", sim::Wiring::Straight, 0xFC00, 0xFC00},
      {"W29EE011", sim::Wiring::Straight, 0xFC00, 0xFC00},
      {"SST39SF010", sim::Wiring::Straight, 0x10000, 0x10000},
      {"SST39SF010", sim::Wiring::Straight, 0xFC00, 0xFC00},
      {"AT49F512", sim::Wiring::Straight, 0xFC00, 0xFC00},
  });
}

// Behind the permuted wiring a page's bytes lie scattered through its 64 KB
// block; with the write size 0xFC00 some of them lie at or above it.
TEST(WriteRomImage, WritesThroughThePermutedBus) {
  RunWriteCases({
      {"AT29C512", sim::Wiring::Permuted, 0x10000, 0x10000},
      {"AT29C512", sim::Wiring::Permuted, 0xFC00, 0},  // count: pages whose start is below
      {"SST39SF010", sim::Wiring::Permuted, 0xFC00, 0xFC00},
  });
}

TEST(WriteRomImage, UnknownPartIsNotTouched) {
  RomSetup s;
  s.contents = Pattern(0x10000, 5);
  SimRom r(s);
  const auto image = ImageBuffer(0x10000);
  const WriteResult res = WriteRomImage(r.rs.Rom(), r.crom, image.data(), 0x10000, 0x1234);
  EXPECT_EQ(res.raw(), 0u);
  EXPECT_EQ(r.array(), s.contents);
}

sim::FlashFaults Hang() {
  sim::FlashFaults f;
  f.hang = true;
  return f;
}
sim::FlashFaults Stuck(std::uint32_t offset, std::uint8_t mask) {
  sim::FlashFaults f;
  f.stuck = {{offset, mask}};
  return f;
}

struct FaultCase {
  const char* name;
  const char* part;
  sim::FlashFaults faults;
  std::uint32_t old_byte_at_fault;  // part byte at the stuck offset before the write
  std::uint8_t expect_code;
  std::uint32_t expect_count;
};

// Each error code comes from a part that cannot do what it is asked.
TEST(WriteRomImage, ReportsEachErrorCode) {
  const std::uint32_t stuck_at = 0x0123;
  const std::vector<FaultCase> cases = {
      {"page part never finishes", "AT29C512", Hang(), 0, WriteResult::PageTimeout, 0},
      // The page holding the stuck byte never verifies; the pages before it count.
      {"page part with a stuck bit", "AT29C512", Stuck(stuck_at, 0x01), 0x00,
       WriteResult::PageTimeout, stuck_at / 128 * 128},
      {"byte part never finishes the erase", "SST39SF010", Hang(), 0, WriteResult::EraseTimeout, 0},
      // Bit 0 stays 0 through the erase; the image wants it 1.
      {"byte part with a stuck bit", "SST39SF010", Stuck(stuck_at, 0x01), 0x00,
       WriteResult::ByteTimeout, stuck_at},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::PartSpec* spec = sim::FindPart(c.part);
    ASSERT_NE(spec, nullptr);
    RomSetup s;
    s.part = c.part;
    s.contents = Pattern(spec->size, 2);
    s.contents[stuck_at] = static_cast<std::uint8_t>(c.old_byte_at_fault);
    s.faults = c.faults;
    SimRom r(s);
    auto image = ImageBuffer(0x10000);
    image[stuck_at] = 0xFF;
    const WriteResult res = WriteRomImage(r.rs.Rom(), r.crom, image.data(), 0x10000, spec->id);
    EXPECT_EQ(res.code(), c.expect_code);
    EXPECT_EQ(res.count(), c.expect_count);
  }
}

// With repeat = 3 a page that never verifies is loaded three times in all.
TEST(WritePagedRom, RetryBudgetIsRepeat) {
  for (std::uint16_t repeat : {1, 3}) {
    SCOPED_TRACE(repeat);
    RomSetup s;
    s.part = "AT29C512";
    s.contents = Pattern(0x10000, 2);
    s.contents[0] = 0x00;
    s.faults.stuck = {{0, 0x01}};
    SimRom r(s);
    r.rs.cfg.repeat = repeat;
    auto image = ImageBuffer(0x10000);
    image[0] = 0xFF;
    const WriteResult res = WritePagedRom(r.rs.Rom(), r.crom, image.data(), 0x10000, 0x10000, 128);
    EXPECT_EQ(res.code(), WriteResult::PageTimeout);
    EXPECT_EQ(res.count(), 0u);
    EXPECT_EQ(r.counters().pages_programmed, repeat);
  }
}

struct LockCase {
  const char* name;
  const char* part;
  sim::Wiring wiring;
  std::optional<bool> protect;
  bool unprotectable;
  std::uint32_t n;
  int expect;
};

// The probe tells locked from unlocked, and whatever the part took, it holds
// exactly its old contents afterwards.
void RunLockCases(const std::vector<LockCase>& cases) {
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::PartSpec* spec = sim::FindPart(c.part);
    ASSERT_NE(spec, nullptr);
    RomSetup s;
    s.part = c.part;
    s.wiring = c.wiring;
    s.protect = c.protect;
    s.faults.unprotectable = c.unprotectable;
    s.contents = Pattern(spec->size, 9);
    SimRom r(s);
    EXPECT_EQ(TestRomLocked(r.rs.Rom(), r.crom, c.n), c.expect);
    EXPECT_TRUE(r.array() == s.contents) << "the probe changed the part";
    EXPECT_EQ(r.console.text(), "");
    // A second probe sees the part as the first one did: the restore did not
    // change the part's protection.
    EXPECT_EQ(TestRomLocked(r.rs.Rom(), r.crom, c.n), c.expect);
    EXPECT_TRUE(r.array() == s.contents);
  }
}

TEST(TestRomLocked, ReportsTheLockAndLeavesTheRomAsItWas) {
  RunLockCases({
      {"page part, protection on", "AT29C512", sim::Wiring::Straight, true, false, 0xD000, 1},
      {"page part, protection off", "AT29C512", sim::Wiring::Straight, false, false, 0xD000, 0},
      {"page part, protection off, n = 1", "AT29C512", sim::Wiring::Straight, false, false, 1, 0},
      {"128 KB page part that cannot be protected", "W29EE011", sim::Wiring::Straight, true, true, 0x10000, 0},
      {"small page part repeating through the window", "AT29C256", sim::Wiring::Straight, false, false, 0xD000, 0},
      {"byte part", "SST39SF010", sim::Wiring::Straight, std::nullopt, false, 0xD000, 1},
      {"byte part that cannot be protected", "SST39SF010", sim::Wiring::Straight, std::nullopt, true, 0xD000, 1},
  });
}

TEST(TestRomLocked, RestoresThroughThePermutedBus) {
  RunLockCases({
      {"page part, protection off, permuted", "AT29C512", sim::Wiring::Permuted, false, false, 0xFC00, 0},
      {"page part, protection off, permuted, 64 KB", "AT29C512", sim::Wiring::Permuted, false, false, 0x10000, 0},
  });
}

// With no part fitted the window drops every write: nothing changes, locked.
TEST(TestRomLocked, EmptySocketReadsAsLocked) {
  RomSetup s;
  s.part = "none";
  SimRom r(s);
  EXPECT_EQ(TestRomLocked(r.rs.Rom(), r.crom, 0xD000), 1);
}

// Without its copy buffer the probe cannot put anything back, so it writes
// nothing and does not claim a lock.
TEST(TestRomLocked, NoBufferNoProbe) {
  RomSetup s;
  s.part = "AT29C512";
  s.protect = false;
  s.contents = Pattern(0x10000, 4);
  SimRom r(s);
  r.rs.heap.FailRequest(1);
  EXPECT_EQ(TestRomLocked(r.rs.Rom(), r.crom, 0xD000), 0);
  EXPECT_EQ(r.array(), s.contents);
  EXPECT_EQ(r.counters().pages_programmed, 0u);
}

// A locked part seen through a bus of its own: writes are dropped, and once
// any has been sent the byte at `changes` reads with its low bit flipped (a
// change the probe's own comparison of the bytes it wrote cannot see).
class DisturbedBlock final : public hw::WindowBus {
 public:
  DisturbedBlock(std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> changes)
      : bytes_(std::move(bytes)), changes_(changes) {}
  std::uint8_t MemRead8(std::uint32_t phys) override {
    const std::uint32_t k = phys % hw::WindowSize;
    const bool flipped = writes_ > 0 && changes_ == k;
    return static_cast<std::uint8_t>(bytes_[k] ^ (flipped ? 1 : 0));
  }
  std::uint32_t MemRead32(std::uint32_t phys) override {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) v |= std::uint32_t{MemRead8(phys + i)} << (8 * i);
    return v;
  }
  void MemWrite8(std::uint32_t, std::uint8_t) override { ++writes_; }
  void MemWrite32(std::uint32_t, std::uint32_t) override { ++writes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::uint32_t> changes_;
  int writes_ = 0;
};

// The probe's recovery record goes only when every byte of the block it covers
// reads back as before, and the caller is told the block still shows its own
// copy only when it does and that copy is what the probe began from.
TEST(TestRomLocked, ItsRecordGoesOnlyWhenTheWholeBlockReadsBack) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> changes;  // a byte that changes once the probe writes
    bool caller_kept_the_same;             // the caller's copy equals what the block held
    bool record_stays;
    std::uint32_t shown;
  };
  const Case cases[] = {
      {"the block held", std::nullopt, true, false, 0x10000},
      {"a byte past the probed ones changed", 0xE123, true, true, 0},
      {"the last byte of the block changed", 0xFFFF, true, true, 0},
      {"the block held, but not the caller's copy", std::nullopt, false, false, 0},
  };
  const std::vector<std::uint8_t> contents = Pattern(hw::WindowSize, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimRom r(RomSetup{});  // the run state, its heap and its record store
    DisturbedBlock bus(contents, c.changes);
    const hw::Window crom{hw::BusAccess(&bus, 0)};
    BoardIdentity board;
    board.bus = 1;
    board.vendor_id = 0x5A56;
    board.device_id = 0x0501;
    recovery::SetRecoveryBoard(r.rs.Log(), board);
    std::vector<std::uint8_t> kept = contents;
    if (!c.caller_kept_the_same) kept[0x20] ^= 0xFF;
    std::uint32_t shown = 7;
    EXPECT_EQ(TestRomLocked(r.rs.Rom(), crom, 0xD000, nullptr, kept.data(), &shown), 1);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(r.machine.records().size(), c.record_stays ? 1u : 0u);
  }
}

TEST(CountMatchingBytes, StopsAtTheFirstDifference) {
  const std::vector<std::uint8_t> a = {1, 2, 3, 4, 5};
  struct Case {
    std::vector<std::uint8_t> b;
    std::uint32_t n, expect;
  };
  const Case cases[] = {{{1, 2, 3, 4, 5}, 5, 5}, {{9, 2, 3, 4, 5}, 5, 0}, {{1, 2, 3, 4, 9}, 5, 4},
                        {{1, 2, 9, 4, 5}, 5, 2}, {{1, 9, 3, 4, 5}, 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(CountMatchingBytes(a.data(), c.b.data(), c.n), c.expect);

  RomSetup s;
  s.contents = {1, 2, 3, 4, 5};
  SimRom r(s);
  for (const Case& c : cases) EXPECT_EQ(CountMatchingBytes(r.crom, c.b.data(), c.n), c.expect);
}

// Identification falls back to the permuted wiring only when the straight read
// names no known part, and leaves the last tables in force.
TEST(IdentifyParallelPart, FindsThePartThroughEitherWiring) {
  for (auto wiring : {sim::Wiring::Straight, sim::Wiring::Permuted}) {
    RomSetup s;
    s.part = "SST39SF010";
    s.wiring = wiring;
    SimRom r(s);
    BuildBusTables(r.rs.discovery.bus, 1 - (wiring == sim::Wiring::Permuted ? 1 : 0));
    const PartIdentity id = IdentifyParallelPart(r.rs.Rom(), r.crom, 0);
    EXPECT_EQ(id.part_id, 0xB5BF);
    EXPECT_EQ(id.permuted, wiring == sim::Wiring::Permuted ? 1 : 0);
    EXPECT_EQ(PhysAddr(r.rs.discovery.bus, 0x5555), wiring == sim::Wiring::Permuted ? 0x2DAAu : 0x5555u);
  }
  RomSetup none;
  none.part = "none";
  SimRom r(none);
  const PartIdentity id = IdentifyParallelPart(r.rs.Rom(), r.crom, 0);
  EXPECT_EQ(id.part_id, 0xFFFF);
  EXPECT_EQ(id.permuted, 1);
  EXPECT_EQ(PhysAddr(r.rs.discovery.bus, 0x5555), 0x2DAAu);
}

}  // namespace
}  // namespace bbflash::flash
