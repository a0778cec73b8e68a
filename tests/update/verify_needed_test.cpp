// The verification at the end of an update is what catches a byte that reads
// right while its page is written and checked, and wrong afterwards (a weak
// cell that loses its charge, a later program that disturbs it). Each board
// kind here has one such cell: once the write has moved well past it (the
// write reads the window 4 KB further on), its bit flips. The update must say
// it failed with the verification's own line, and the flash is judged by the
// flash oracle (tests/oracle/flash_oracle.h) as a failed update.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"
#include "core/console.h"
#include "image/payload.h"
#include "oracle/flash_oracle.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "support/oracle_judge.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

// A cell that changes after the updater has put it right: flips `mask` of part
// address `at` once the cell has come back to `want` `returns` times (from
// another value: the image programmed over the old byte, a kept byte
// programmed back after the erase, a probed byte restored) and the updater
// then reads the window in [from, to).
class DriftingCell final : public common::TraceSink {
 public:
  DriftingCell(sim::Machine& machine, std::uint32_t at, std::uint8_t want, std::uint8_t mask, int returns,
               std::uint32_t from, std::uint32_t to)
      : machine_(machine), at_(at), want_(want), mask_(mask), returns_(returns), from_(from), to_(to) {
    was_ = machine_.adapter(0).flash()->array()[at_] == want_;
  }
  void Line(sim::Nanos, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void Access(sim::Nanos, std::string_view op, std::string_view space, std::uint32_t address, unsigned,
              std::uint32_t) override {
    if (flipped_ || op != "mem-read" || space != "rom") return;
    sim::FlashPart* part = machine_.adapter(0).flash();
    part->Settle();
    std::vector<std::uint8_t>& array = part->array();
    const bool now = array[at_] == want_;
    if (now && !was_) ++seen_;
    was_ = now;
    const std::uint32_t offset = address & 0x1FFFF;
    if (!now || seen_ < returns_ || offset < from_ || offset >= to_) return;
    array[at_] = static_cast<std::uint8_t>(array[at_] ^ mask_);
    was_ = false;
    flipped_ = true;
  }
  [[nodiscard]] bool flipped() const { return flipped_; }

 private:
  sim::Machine& machine_;
  std::uint32_t at_;
  std::uint8_t want_;
  std::uint8_t mask_;
  int returns_;
  std::uint32_t from_, to_;
  bool was_ = false;
  int seen_ = 0;
  bool flipped_ = false;
};

constexpr std::uint32_t Past = 0x1000;  // how far past the cell the updater reads before it drifts

TEST(VerifyNeeded, ACellThatChangesAfterItsPageWasCheckedFailsTheUpdate) {
  struct Case {
    const char* name;
    int strap;
    const char* part;
    const char* verify_error;  // the verification's line
  };
  const Case cases[] = {
      {"serial opcode family M25P10", 11, "M25P10", "Verify Error: 4660 of 131072 bytes verified"},
      {"serial controller family AT45DB011", 10, "AT45DB011", "Verify Error: 4660 of 131072 bytes verified"},
      {"parallel page-write AT29C010A", 4, "AT29C010A", "Verify Error: 4660 of 65536 bytes verified"},
      {"parallel byte-program SST39SF010", 4, "SST39SF010", "Verify Error: 4660 of 65536 bytes verified"},
  };
  constexpr std::uint32_t Cell = 0x1234;
  const auto image = image::PayloadImage();
  ASSERT_GT(image.size(), Cell);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string toml = std::string("key_at_ms = 0\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x0510\n") +
                             "subsystem = 0x00014244\nstrap = " + std::to_string(c.strap) + "\nflash = \"" + c.part +
                             "\"\ncontents = \"scenarios/roms/older_bios_128k.bin\"\n";
    const sim::MachineConfig config = testing::MachineFromToml(toml);
    sim::Machine machine(config);
    const std::vector<std::vector<std::uint8_t>> before = {machine.adapter(0).flash()->array()};
    ASSERT_NE(before[0][Cell], image[Cell]) << "the part must not hold the image's byte before the write";
    DriftingCell drift(machine, Cell, image[Cell], 0x10, 1, Cell + Past, 0x20000);
    machine.set_trace(&drift, common::KindBit(common::TraceKind::MemRead));
    StringConsole console;
    const simrun::RunOutcome run = simrun::RunOnMachine(machine, {}, image, console);

    EXPECT_TRUE(drift.flipped()) << "the write never moved past the cell\n" << console.text();
    EXPECT_EQ(run.outcome, simrun::Outcome::Failed) << console.text();
    EXPECT_NE(console.text().find(c.verify_error), std::string::npos) << console.text();
    ASSERT_TRUE(run.first_difference.has_value());
    EXPECT_EQ(*run.first_difference, Cell);
    // The flash oracle: the cell differs from what a write leaves, and nothing
    // outside the written range changed.
    const std::vector<std::vector<std::uint8_t>> after = {run.adapters.at(0).contents};
    EXPECT_FALSE(
        testing::JudgeFlashByOracle(config, before, before, after, oracle::Claim::Written, image).empty());
    for (const std::string& d :
         testing::JudgeFlashByOracle(config, before, before, after, oracle::Claim::Failed, image)) {
      ADD_FAILURE() << d;
    }
  }
}

// The same kind of cell past the written range of a byte-mode part, whose
// chip erase takes the whole part: the update programs the kept bytes back
// right after the erase and checks them; one that does not read back fails the
// update, saying so, never a success with it lost.
TEST(VerifyNeeded, AKeptByteThatDoesNotComeBackFailsTheUpdate) {
  constexpr std::uint32_t Cell = 0x18000;  // in the upper 64 KB of a 128 KB part
  const std::string toml =
      "key_at_ms = 0\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x0510\nsubsystem = 0x00014244\nstrap = 4\n"
      "flash = \"SST39SF010\"\ncontents = \"scenarios/roms/older_bios_128k.bin\"\n";
  const sim::MachineConfig config = testing::MachineFromToml(toml);
  sim::Machine machine(config);
  const std::vector<std::vector<std::uint8_t>> before = {machine.adapter(0).flash()->array()};
  ASSERT_NE(before[0][Cell], 0xFF);
  DriftingCell drift(machine, Cell, before[0][Cell], 0x01, 1, Cell + Past, 0x20000);
  machine.set_trace(&drift, common::KindBit(common::TraceKind::MemRead));
  StringConsole console;
  const auto image = image::PayloadImage();
  const simrun::RunOutcome run = simrun::RunOnMachine(machine, {}, image, console);

  EXPECT_TRUE(drift.flipped()) << console.text();
  EXPECT_EQ(run.outcome, simrun::Outcome::Failed) << console.text();
  EXPECT_NE(console.text().find("Error: 1 bytes past the written range not restored"), std::string::npos)
      << console.text();
  // By the flash oracle: not what a write leaves, and more than a failed
  // write may change; only a failure that says it lost bytes outside.
  const std::vector<std::vector<std::uint8_t>> after = {run.adapters.at(0).contents};
  EXPECT_FALSE(testing::JudgeFlashByOracle(config, before, before, after, oracle::Claim::Written, image).empty());
  EXPECT_FALSE(testing::JudgeFlashByOracle(config, before, before, after, oracle::Claim::Failed, image).empty());

  // The kept bytes stay in their recovery record; the next run puts them back:
  // the board ends as a write of the board as it first was leaves it.
  ASSERT_EQ(machine.records().size(), 1u) << "the record of the bytes not put back is gone";
  sim::Machine again(config);
  again.adapter(0).flash()->array() = after[0];
  again.records() = machine.records();
  StringConsole console2;
  const simrun::RunOutcome run2 = simrun::RunOnMachine(again, {}, image, console2);
  EXPECT_NE(console2.text().find("Restored"), std::string::npos) << console2.text();
  // (the image went in whole before the kept byte was found wrong: the ROM
  // already holds it once the byte is back)
  EXPECT_TRUE(run2.outcome == simrun::Outcome::Written || run2.outcome == simrun::Outcome::AlreadyProgrammed)
      << console2.text();
  for (const std::string& d : testing::JudgeRunByOracle(config, before, after, run2, image)) ADD_FAILURE() << d;
  EXPECT_TRUE(again.records().empty());
}

std::string Board(const char* device_id, int strap, const char* flash, const char* faults) {
  return std::string("key_at_ms = 0\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = ") + device_id +
         "\nsubsystem = 0x00014244\nstrap = " + std::to_string(strap) + "\nflash = \"" + flash +
         "\"\ncontents = \"scenarios/roms/older_bios_128k.bin\"\n" + faults;
}

// Bytes the update does not own that do not come back (a probed byte of a part
// that takes plain writes, after the lock probe's restore; a byte of the HDCP
// area after the serial chip erase): the update fails and says how many, as
// many as the part holds wrong; the record of those bytes stays, and the next
// run puts them back; the board then ends as the flash oracle says a write
// leaves it.
TEST(VerifyNeeded, BytesTheUpdateDoesNotOwnThatDoNotComeBackKeepTheirRecord) {
  struct Case {
    const char* name;
    std::string toml;
    std::uint32_t cell;
    int returns;  // the cell put right once (after the erase) or twice (written, then restored after the probe)
    std::uint32_t from, to;
    std::uint32_t write_length;  // the range the update writes
    std::string line;            // "{n}": the number of bytes the part holds wrong, counted from the part
  };
  const Case cases[] = {
      // The probe complements every third byte the part takes (none while it
      // programs a page): 0x104A is one it changes.
      {"a probed byte of a part that takes plain writes",
       Board("0x0510", 4, "AT29C010A", "[adapter.faults]\nunprotectable = true\n"), 0x104A, 2, 0x104A + Past,
       0x20000, 0x10000, "Error: {n} bytes changed by the lock test not restored"},
      {"a byte of the HDCP area after the serial chip erase", Board("0x0531", 11, "M25P10", ""), 0x1FC00, 1,
       0x1FF00, 0x20000, 0x1FC00, "Error: top 1k HDCP ROM area not restored"},
  };
  const auto image = image::PayloadImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::MachineConfig config = testing::MachineFromToml(c.toml);
    sim::Machine machine(config);
    const std::vector<std::vector<std::uint8_t>> before = {machine.adapter(0).flash()->array()};
    const std::uint8_t want = c.returns == 2 ? image[c.cell] : before[0][c.cell];
    DriftingCell drift(machine, c.cell, want, 0x01, c.returns, c.from, c.to);
    machine.set_trace(&drift, common::KindBit(common::TraceKind::MemRead));
    StringConsole console;
    const simrun::RunOutcome run = simrun::RunOnMachine(machine, {}, image, console);
    EXPECT_TRUE(drift.flipped()) << console.text();
    EXPECT_EQ(run.outcome, simrun::Outcome::Failed) << console.text();
    // The bytes the part holds wrong: what differs from the image written over
    // the board's bytes (the drifted cell).
    std::uint32_t wrong = 0;
    const std::vector<std::uint8_t>& end = run.adapters.at(0).contents;
    for (std::uint32_t k = 0; k < end.size(); ++k) {
      const std::uint8_t want_k = k >= c.write_length ? before[0][k] : k < image.size() ? image[k] : 0xFF;
      if (end[k] != want_k) ++wrong;
    }
    EXPECT_EQ(wrong, 1u) << "the drifted cell alone";
    std::string line = c.line;
    if (const std::size_t n = line.find("{n}"); n != std::string::npos) line.replace(n, 3, std::to_string(wrong));
    EXPECT_NE(console.text().find(line), std::string::npos) << console.text();
    std::printf("%s\n", console.text().c_str());
    for (const auto& r : machine.records()) std::printf("record %s\n", r.first.c_str());
    ASSERT_EQ(machine.records().size(), 1u) << "the record of the bytes not put back is gone\n" << console.text();

    sim::Machine again(config);
    const std::vector<std::vector<std::uint8_t>> after = {run.adapters.at(0).contents};
    again.adapter(0).flash()->array() = after[0];
    again.records() = machine.records();
    StringConsole console2;
    const simrun::RunOutcome run2 = simrun::RunOnMachine(again, {}, image, console2);
    EXPECT_NE(console2.text().find("Restored"), std::string::npos) << console2.text();
    for (const std::string& d : testing::JudgeRunByOracle(config, before, after, run2, image)) ADD_FAILURE() << d;
  }
}

// When a run asks for a wait of `ms`.
class WaitAt final : public common::TraceSink {
 public:
  explicit WaitAt(unsigned long ms) : ms_(ms) {}
  void Line(sim::Nanos time, std::string_view op, std::string_view, std::string_view, std::string_view value) override {
    if (!at && op == "wait-ms" && std::stoul(std::string(value)) == ms_) at = time;
  }
  std::optional<sim::Nanos> at;

 private:
  unsigned long ms_;
};

// A replay whose bytes do not read back (a cell that changes after the replay
// wrote it) is no restore: the record stays, and the run does not say it put
// the board back. The records: the HDCP area of a serial chip erase cut short,
// the kept range of a byte-mode chip erase cut short (a part whose erase takes
// 3 s, cut 1 s after its 500 ms settle began).
TEST(VerifyNeeded, AReplayWhoseBytesDoNotReadBackKeepsItsRecord) {
  sim::MachineConfig serial = sim::LoadMachineFile(std::filesystem::path(BBFLASH_SOURCE_DIR) / "tests" /
                                                   "scenarios" / "cases" / "power-cut-serial-hdcp-erase" /
                                                   "machine.toml");
  sim::MachineConfig parallel =
      testing::MachineFromToml(Board("0x0531", 4, "SST39SF010", "[adapter.faults]\nerase_ms = 3000\n"));
  {
    WaitAt settle(500);
    (void)testing::RunMachine(parallel, {}, {}, &settle);
    ASSERT_TRUE(settle.at.has_value());
    parallel.power_loss_at = *settle.at + 1000 * sim::Ms;
  }
  struct Case {
    const char* name;
    sim::MachineConfig config;
    std::uint32_t from, to;  // where the cell is looked for; it drifts at a read past `to`
  };
  const Case cases[] = {
      {"serial HDCP area", serial, 0x1FC00, 0x1FF00},
      {"byte-mode kept range", parallel, 0x10000, 0x1F000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> start = sim::Machine(c.config).adapter(0).flash()->array();
    const testing::FinishedRun cut = testing::RunMachine(c.config);
    ASSERT_EQ(cut.outcome.ended, simrun::Ended::PowerLoss);
    ASSERT_EQ(cut.records.size(), 1u) << cut.console;
    const std::vector<std::uint8_t> left = cut.outcome.adapters.at(0).contents;
    std::uint32_t cell = c.from;  // a cell the cut changed
    while (cell < c.to && left[cell] == start[cell]) ++cell;
    ASSERT_LT(cell, c.to);

    sim::MachineConfig again_config = c.config;
    again_config.power_loss_at.reset();
    sim::Machine again(again_config);
    again.adapter(0).flash()->array() = left;
    again.records() = cut.records;
    DriftingCell drift(again, cell, start[cell], 0x01, 1, c.to, 0x20000);
    again.set_trace(&drift, common::KindBit(common::TraceKind::MemRead));
    StringConsole console;
    const simrun::RunOutcome run = simrun::RunOnMachine(again, {}, image::PayloadImage(), console);
    EXPECT_TRUE(drift.flipped()) << console.text();
    EXPECT_EQ(console.text().find("Restored"), std::string::npos) << console.text();
    EXPECT_EQ(again.records().size(), 1u) << "the record of bytes not put back is gone\n" << console.text();
    EXPECT_NE(run.outcome, simrun::Outcome::Written) << console.text();
  }
}

}  // namespace
}  // namespace bbflash
