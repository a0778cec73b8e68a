// Every poll limit and settle of the update, pinned as the part data sheets and
// the update's own rules give them, on the simulated PC with the 1 ms clock.
//
// A poll: the limit, a part that finishes just inside it (the update writes
// and verifies it) and one just past it (the update says it timed out). The
// parts are healthy ones near their data sheets' maxima, set in the machine
// (faults.erase_ms, faults.program_us); the catalogue keeps the typical
// figures. A limit made shorter, a settle dropped before a limit that is
// measured after it, fails the row "inside"; a limit made longer, "past".
//
// A settle (a fixed pause that no part's state shows): the waits the update
// asks for, by value, in a whole run of each kind of board.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

// One owned board, fine clock, a key waiting; `part_keys` go under [adapter],
// `fault_keys` under [adapter.faults].
std::string Machine(int strap, const std::string& part, const std::string& fault_keys) {
  std::string toml = "clock = \"fine\"\nkey_at_ms = 0\nmax_virtual_s = 1200\n[[adapter]]\nbus = 1\ndevice = 0\n"
                     "device_id = 0x0510\nsubsystem = 0x00014244\nstrap = " +
                     std::to_string(strap) + "\nflash = \"" + part +
                     "\"\ncontents = \"scenarios/roms/older_bios_128k.bin\"\n";
  if (!fault_keys.empty()) toml += "[adapter.faults]\n" + fault_keys + "\n";
  return toml;
}

TEST(Waits, EveryPollEndsAtItsLimitAsTheDataSheetsAndTheUpdateGiveIt) {
  struct Case {
    const char* poll;
    int strap;
    const char* part;
    const char* inside;   // the part's time, just inside the limit
    const char* past;     // just past it
    const char* timeout;  // what the update says past it
  };
  const Case cases[] = {
      // 500 ms settle, then the part ID polled every 50 ms (and two 10 ms
      // waits of the ID read) for 10,000 ms: the chip erase may take 10.5 s.
      {"byte-mode chip erase: 500 ms settle + 10,000 ms", 4, "SST39SF010", "erase_ms = 10420",
       "erase_ms = 10580", "Write Error 11: 0 of 65536 bytes written"},
      // Each page's write cycle, polled every 1 ms for 1,000 ms.
      {"page write cycle: 1,000 ms", 4, "AT29C010A", "program_us = 995000", "program_us = 1005000",
       "Write Error 01: 0 of 65536 bytes written"},
      // Opcode 0xC7: 2,000 ms, polled on up to the M25P parts' maximum, 6 s.
      {"serial chip erase 0xC7: 6,000 ms", 11, "M25P10", "erase_ms = 5990", "erase_ms = 6010",
       "timeout : poll rom idle after bulk erase"},
      // Opcode 0x62: 5,000 ms, the AT25F parts' maximum.
      {"serial chip erase 0x62: 5,000 ms", 9, "AT25F1024", "erase_ms = 4990", "erase_ms = 5010",
       "timeout: poll rom idle after bulk erase"},
  };
  const auto image = image::PayloadImage();
  for (const Case& c : cases) {
    for (const bool in_time : {true, false}) {
      SCOPED_TRACE(std::string(c.poll) + (in_time ? ", inside" : ", past"));
      const sim::MachineConfig config = testing::MachineFromToml(Machine(c.strap, c.part, in_time ? c.inside : c.past));
      const std::vector<std::vector<std::uint8_t>> before = {sim::Machine(config).adapter(0).flash()->array()};
      const testing::FinishedRun run = testing::RunMachine(config, {}, image);
      if (in_time) {
        EXPECT_EQ(run.outcome.outcome, simrun::Outcome::Written) << run.console;
      } else {
        EXPECT_EQ(run.outcome.outcome, simrun::Outcome::Failed) << run.console;
        EXPECT_NE(run.console.find(c.timeout), std::string::npos) << run.console;
      }
      // And the flash by the flash oracle. A byte-mode erase that timed out
      // leaves the bytes past the written range in a recovery record (and
      // says so): the flash is judged as a failure that lost them, and the
      // record must hold them.
      if (!run.records.empty()) {
        const std::vector<std::string> lost = oracle::Judge(
            testing::OracleBoard(config.adapters[0], before[0].size()), before[0],
            run.outcome.adapters.at(0).contents, image, oracle::Claim::FailedSaidLost);
        for (const std::string& d : lost) ADD_FAILURE() << d;
        EXPECT_FALSE(in_time) << "a record left by a run that wrote";
        continue;
      }
      for (const std::string& d : testing::JudgeRunByOracle(config, before, before, run.outcome, image)) {
        ADD_FAILURE() << d;
      }
    }
  }
}

// The values of the waits a run asks for, and how often each.
class WaitLog final : public common::TraceSink {
 public:
  void Line(sim::Nanos, std::string_view op, std::string_view, std::string_view, std::string_view value) override {
    if (op == "wait-ms") ++count[std::stoul(std::string(value))];
  }
  std::map<unsigned long, int> count;
};

TEST(Waits, EverySettleLastsAsTheUpdateGivesIt) {
  struct Case {
    const char* board;
    int strap;
    const char* part;
    std::map<unsigned long, int> settles;  // value -> how many times; polls' waits left out
  };
  // The waits of polls (a page's 1 ms passes, the erase's 50 ms) are left out.
  const Case cases[] = {
      // 30 ms on every open and every close of the access (the listing's and
      // the update's); two 10 ms waits in every part-ID read (the listing's,
      // the update's, each erase poll's); the lock probe's two 250 ms settles
      // and, when it saw no change, the 100 ms recheck (the listing's probe and
      // the update's); 500 ms after the chip erase; 300 ms before and after
      // the update's lock probe.
      {"parallel byte-mode", 4, "SST39SF010", {{10, 6}, {30, 4}, {100, 2}, {250, 4}, {300, 2}, {500, 1}}},
      {"parallel page-write", 4, "AT29C010A", {{10, 4}, {30, 4}, {100, 2}, {250, 4}, {300, 2}}},
      // 30 ms at every open and close; 10 ms in the listing's serial lock
      // check and its probe, and after the last page of the write.
      {"serial", 11, "M25P10", {{10, 3}, {30, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    WaitLog log;
    const testing::FinishedRun run =
        testing::RunMachine(testing::MachineFromToml(Machine(c.strap, c.part, "")), {}, {}, &log);
    EXPECT_EQ(run.outcome.outcome, simrun::Outcome::Written) << run.console;
    log.count.erase(1);
    log.count.erase(50);
    EXPECT_EQ(log.count, c.settles);
  }
}

}  // namespace
}  // namespace bbflash
