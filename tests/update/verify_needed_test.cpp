// The verification at the end of an update is what catches a byte that reads
// right while its page is written and checked, and wrong afterwards (a weak
// cell that loses its charge, a later program that disturbs it). Each board
// kind here has one such cell: once the write has moved well past it (the
// write reads the window 4 KB further on), its bit flips. The update must say
// it failed with the verification's own line, and the flash is judged by the
// flash oracle (tests/oracle/flash_oracle.h) as a failed update.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"
#include "core/console.h"
#include "image/payload.h"
#include "oracle/flash_oracle.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "support/oracle_judge.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

// Flips `mask` of part address `at` once the part holds the image's byte there
// and the updater reads the window at least `past` bytes beyond it.
class DriftingCell final : public common::TraceSink {
 public:
  DriftingCell(sim::Machine& machine, std::uint32_t at, std::uint8_t want, std::uint8_t mask)
      : machine_(machine), at_(at), want_(want), mask_(mask) {}
  void Line(sim::Nanos, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void Access(sim::Nanos, std::string_view op, std::string_view space, std::uint32_t address, unsigned,
              std::uint32_t) override {
    if (flipped_ || op != "mem-read" || space != "rom") return;
    constexpr std::uint32_t Past = 0x1000;
    if ((address & 0x1FFFF) < at_ + Past) return;
    sim::FlashPart* part = machine_.adapter(0).flash();
    part->Settle();
    std::vector<std::uint8_t>& array = part->array();
    if (array[at_] != want_) return;
    array[at_] = static_cast<std::uint8_t>(array[at_] ^ mask_);
    flipped_ = true;
  }
  [[nodiscard]] bool flipped() const { return flipped_; }

 private:
  sim::Machine& machine_;
  std::uint32_t at_;
  std::uint8_t want_;
  std::uint8_t mask_;
  bool flipped_ = false;
};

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
    DriftingCell drift(machine, Cell, image[Cell], 0x10);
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

}  // namespace
}  // namespace bbflash
