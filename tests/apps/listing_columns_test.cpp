// The listing's LOCK column means what docs/vendors.md says it means: for a
// parallel part whether the window refused the lock probe's plain write; for a
// serial part whether its probe and the write disable after it both
// succeeded, whatever its block-protect bits (a part whose write-enable latch
// is stuck shows "no": it is left write-enabled).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace bbflash {
namespace {

// The listing's row of adapter 0, as the updater prints it.
std::string RowOfAdapterZero(const std::string& console) {
  const std::size_t at = console.find("\n   0");
  if (at == std::string::npos) return "";
  return console.substr(at + 1, console.find('\n', at + 1) - at - 1);
}

// The LOCK column: the word before the size at the end of the row.
std::string LockColumn(const std::string& row) {
  std::istringstream in(row);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words.size() < 2 ? std::string() : words[words.size() - 2];
}

TEST(ListingColumns, LockIsWhatTheProbeFoundAsTheDocumentationSays) {
  struct Case {
    const char* name;
    const char* adapter;  // the [[adapter]] table's keys past bus and device
    const char* lock;
  };
  const Case cases[] = {
      {"parallel, software data protection on", "device_id = 0x0501\nstrap = 4\nflash = \"AT29C010A\"\n", "yes"},
      {"parallel, no protection", "device_id = 0x0501\nstrap = 4\nflash = \"AT29C010A\"\nprotected = false\n", "no"},
      {"serial, block-protect bits off", "device_id = 0x0510\nstrap = 11\nflash = \"M25P10\"\nprotected = false\n",
       "yes"},
      {"serial, block-protect bits on", "device_id = 0x0510\nstrap = 11\nflash = \"M25P10\"\nprotected = true\n",
       "yes"},
      {"serial, write-enable latch stuck",
       "device_id = 0x0510\nstrap = 11\nflash = \"M25P10\"\n[adapter.faults]\nwel_stuck = true\n", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string toml = std::string("key_at_ms = 0\n[[adapter]]\nbus = 1\ndevice = 0\nsubsystem = 0x00014244\n"
                                         "contents = \"scenarios/roms/older_bios_128k.bin\"\n") + c.adapter;
    const testing::FinishedRun run = testing::RunMachine(toml);
    const std::string row = RowOfAdapterZero(run.console);
    ASSERT_FALSE(row.empty()) << run.console;
    EXPECT_EQ(LockColumn(row), c.lock) << row;
  }
}

}  // namespace
}  // namespace bbflash
