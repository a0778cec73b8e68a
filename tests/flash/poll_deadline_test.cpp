// The byte-program and chip-erase polls read the clock before they look at the
// part. A reading taken late (the process was descheduled, an interrupt took
// long) must not turn a part that has finished into a timeout: only "the
// deadline has passed and the part still had not finished" is one.
//
// The part here is scripted: it finishes at the moment the clock is read at or
// past a chosen time. Read in the right order, the poll sees it finished; read
// the other way round, the same run times out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/parser.h"
#include "core/console.h"
#include "core/run_state.h"
#include "flash/parallel/bus_tables.h"
#include "flash/parallel/byte_program.h"
#include "flash/parallel/parallel_write.h"
#include "hw/hardware_port.h"

namespace bbflash {
namespace {

constexpr std::uint32_t RomBase = 0xF0000000;
constexpr std::uint16_t At49f512 = 0x031F;  // a 64 KB byte-mode part of the built-in table

// A clock that answers a script of readings (the last one repeats), and a part
// that is busy until the clock has been read at `ready_at` or later.
class ScriptedBoard final : public hw::HardwarePort, public hw::WindowBus {
 public:
  ScriptedBoard(std::vector<std::uint32_t> readings, std::optional<std::uint32_t> ready_at)
      : readings_(std::move(readings)), ready_at_(ready_at), array_(hw::WindowSize, 0x00) {}

  std::vector<std::uint8_t>& array() { return array_; }

  // WindowBus: JEDEC commands at 0x5555/0x2AAA (straight wiring).
  std::uint8_t MemRead8(std::uint32_t phys) override {
    const std::uint32_t off = phys - RomBase;
    if (id_mode_) {
      if (!ready_) return 0xFF;  // busy: no ID yet
      if (off == 0) return static_cast<std::uint8_t>(At49f512 & 0xFF);
      if (off == 1) return static_cast<std::uint8_t>(At49f512 >> 8);
      return 0xFF;
    }
    if (pending_ && off == pending_off_ && !ready_) return static_cast<std::uint8_t>(~pending_value_);
    return array_[off];
  }
  std::uint32_t MemRead32(std::uint32_t phys) override {
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(MemRead8(phys + k)) << (8 * k);
    return v;
  }
  void MemWrite8(std::uint32_t phys, std::uint8_t value) override {
    const std::uint32_t off = phys - RomBase;
    if (program_next_) {
      program_next_ = false;
      array_[off] = value;
      pending_ = true;
      pending_off_ = off;
      pending_value_ = value;
      return;
    }
    if (off == 0x5555 && value == 0xA0) program_next_ = true;
    if (off == 0x5555 && value == 0x90) id_mode_ = true;
    if (off == 0x5555 && value == 0xF0) id_mode_ = false;
    if (off == 0x5555 && value == 0x10) std::fill(array_.begin(), array_.end(), 0xFF);  // chip erase
  }
  void MemWrite32(std::uint32_t phys, std::uint32_t value) override {
    for (std::uint32_t k = 0; k < 4; ++k) MemWrite8(phys + k, static_cast<std::uint8_t>(value >> (8 * k)));
  }

  // HardwarePort: only the clock and the ROM window matter here.
  std::uint32_t ClockMs() override {
    const std::uint32_t now = next_ < readings_.size() ? readings_[next_++] : readings_.back();
    if (ready_at_ && now >= *ready_at_) ready_ = true;
    return now;
  }
  void WaitMs(std::uint32_t) override {}
  hw::Window MapPhysical(std::uint32_t phys) override { return hw::Window(hw::BusAccess(this, phys & ~0xFu)); }
  void UnmapPhysical(hw::Window) override {}
  int PrivilegeLevel() override { return 0; }
  std::uint8_t PciReadByte(std::uint8_t, std::uint8_t, std::uint8_t) override { return 0xFF; }
  std::uint16_t PciReadWord(std::uint8_t, std::uint8_t, std::uint8_t) override { return 0xFFFF; }
  std::uint32_t PciReadDword(std::uint8_t, std::uint8_t, std::uint8_t) override { return 0xFFFFFFFF; }
  void PciWriteByte(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {}
  void PciWriteWord(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t) override {}
  void PciWriteDword(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
  std::uint32_t PortRead32(std::uint16_t) override { return 0xFFFFFFFF; }
  void PortWrite8(std::uint16_t, std::uint8_t) override {}
  bool KeyWaiting() override { return false; }
  void Restart() override {}
  bool WriteRecord(const std::string&, const std::vector<std::uint8_t>&) override { return false; }
  bool ReadRecord(const std::string&, std::vector<std::uint8_t>&) override { return false; }
  bool RemoveRecord(const std::string&) override { return true; }
  std::vector<std::string> RecordNames() override { return {}; }

 private:
  std::vector<std::uint32_t> readings_;
  std::size_t next_ = 0;
  std::optional<std::uint32_t> ready_at_;
  bool ready_ = false;
  std::vector<std::uint8_t> array_;
  bool id_mode_ = false;
  bool program_next_ = false;
  bool pending_ = false;
  std::uint32_t pending_off_ = 0;
  std::uint8_t pending_value_ = 0;
};

struct Rig {
  Rig(std::vector<std::uint32_t> readings, std::optional<std::uint32_t> ready_at)
      : board(std::move(readings), ready_at), rs(board, console) {
    rs.cfg.asic = std::make_unique<config::AsicEntry[]>(config::MaxAsicEntries);
    rs.cfg.rom = std::make_unique<config::RomPart[]>(config::MaxRomParts);
    config::ParseConfiguration(config::BuiltinConfigText(), rs.cfg);
    flash::BuildBusTables(rs.discovery.bus, 0);
    crom = board.MapPhysical(RomBase);
  }
  ScriptedBoard board;
  StringConsole console;
  RunState rs;
  hw::Window crom;
};

struct PollCase {
  const char* name;
  std::vector<std::uint32_t> readings;
  std::optional<std::uint32_t> ready_at;  // nullopt: the part never finishes
  bool finishes;
};

TEST(PollDeadline, AByteThatIsReadyWhenALateClockReadingIsTakenIsProgrammed) {
  const std::uint32_t late = flash::ByteTimeoutMs + 100;
  const PollCase cases[] = {
      {"ready at once", {0}, 0, true},
      {"ready at the late reading", {0, 0, 0, late}, late, true},
      {"never ready", {0, 0, 0, late}, std::nullopt, false},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.readings, c.ready_at);
    EXPECT_EQ(flash::ProgramByte(rig.rs.Rom(), rig.crom, 0x1234, 0x5A), c.finishes);
    EXPECT_EQ(rig.board.array()[0x1234], 0x5A);
  }
}

TEST(PollDeadline, AnEraseThatEndsWhenALateClockReadingIsTakenIsNotATimeout) {
  const std::uint32_t late = 10000 + 500;  // past the erase limit, from the first reading
  const PollCase cases[] = {
      {"done at once", {0}, 0, true},
      {"done at the late reading", {0, late}, late, true},
      {"never done", {0, late}, std::nullopt, false},
  };
  const std::vector<std::uint8_t> image(0x10000, 0xFF);
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.readings, c.ready_at);
    const flash::ByteWriteOutcome out =
        flash::EraseAndProgram(rig.rs.Rom(), rig.crom, image.data(), 0x10000, At49f512, false);
    EXPECT_EQ(out.result.code() == flash::WriteResult::EraseTimeout, !c.finishes) << int{out.result.code()};
    if (c.finishes) {
      EXPECT_FALSE(out.result.failed());
    }
  }
}

// The limits as the part data and the write algorithm give them, not as the
// code names them: a byte has 500 ms, a chip erase 10,000 ms (after its 500 ms
// settle), and a timeout fires only when more than the limit has passed. A part
// still busy at a reading exactly at the limit is polled again; one still
// busy one tick past it has timed out.
TEST(PollDeadline, EachLimitHoldsToTheTickAndNotOneTickMore) {
  struct Case {
    const char* name;
    bool erase;  // the chip erase poll; else one byte's program poll
    std::vector<std::uint32_t> readings;
    std::uint32_t ready_at;
    bool finishes;
  };
  const Case cases[] = {
      {"byte busy at 500 ms, ready at 501", false, {0, 500, 501}, 501, true},
      {"byte busy at 501 ms", false, {0, 501}, 502, false},
      {"erase busy at 10,000 ms, done at 10,001", true, {0, 10000, 10001}, 10001, true},
      {"erase busy at 10,001 ms", true, {0, 10001}, 10002, false},
  };
  const std::vector<std::uint8_t> image(0x10000, 0xFF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.readings, c.ready_at);
    if (c.erase) {
      const flash::ByteWriteOutcome out =
          flash::EraseAndProgram(rig.rs.Rom(), rig.crom, image.data(), 0x10000, At49f512, false);
      EXPECT_EQ(out.result.code() == flash::WriteResult::EraseTimeout, !c.finishes) << int{out.result.code()};
    } else {
      EXPECT_EQ(flash::ProgramByte(rig.rs.Rom(), rig.crom, 0x1234, 0x5A), c.finishes);
    }
  }
}

}  // namespace
}  // namespace bbflash
