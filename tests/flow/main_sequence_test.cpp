/*
 * Tests RunMainSequence end to end against a fake PC, checking the exact console text, the exit
 * status and which hardware and heap requests were touched. FlowRun builds a RunState over
 * FakePort and a StringConsole, sets the configuration text, and installs report and update
 * callbacks that count their calls, record what they saw and return scripted results. Main passes
 * "bbflash" as the first argument followed by the test's own. The order the tests expect is:
 * privilege check, two table requests, configuration parse, banner, report, subsystem word,
 * ownership, table checks, update (called again while it returns 3), closing text, key wait,
 * restart.
 */
#include "flow/main_sequence.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/device_ids.h"
#include "core/console.h"
#include "core/run_state.h"
#include "hw/hardware_port.h"

namespace bbflash::flow {
namespace {

// Just enough of a PC for the main sequence: a privilege level, subsystem words
// by bus and device, a key after some polls and a restart that comes back.
class FakePort final : public hw::HardwarePort {
 public:
  // 3 is the value the DOS-box test uses to make the sequence print its message and stop before
  // anything else.
  int privilege = 0;
  // A missing (bus, devfn) key or any offset other than 0x2C reads as 0xFFFFFFFF, like an absent
  // device.
  std::map<std::pair<int, int>, std::uint32_t> subsystem;  // (bus, devfn) -> word at 0x2C
  // Every dword read is logged, so tests can count the subsystem reads and check which bus and
  // devfn they used.
  std::vector<std::tuple<int, int, int>> dword_reads;
  // Byte and word reads and every write land here; the DOS-box test expects it to stay 0.
  int other_pci = 0;  // every other configuration access
  int key_after = 0;  // polls answered "no key" before the key shows
  int polls = 0;
  int restarts = 0;
  Console* console = nullptr;  // marks the restart in the output

  int PrivilegeLevel() override { return privilege; }
  std::uint8_t PciReadByte(std::uint8_t, std::uint8_t, std::uint8_t) override { return Other(0xFF); }
  std::uint16_t PciReadWord(std::uint8_t, std::uint8_t, std::uint8_t) override { return Other(0xFFFF); }
  std::uint32_t PciReadDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) override {
    dword_reads.emplace_back(bus, devfn, off);
    if (off != 0x2C) return 0xFFFFFFFF;
    const auto it = subsystem.find({bus, devfn});
    return it == subsystem.end() ? 0xFFFFFFFF : it->second;
  }
  void PciWriteByte(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override { ++other_pci; }
  void PciWriteWord(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t) override { ++other_pci; }
  void PciWriteDword(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override { ++other_pci; }
  hw::Window MapPhysical(std::uint32_t) override { return {}; }
  void UnmapPhysical(hw::Window) override {}
  std::uint32_t PortRead32(std::uint16_t) override { return 0xFFFFFFFF; }
  void PortWrite8(std::uint16_t, std::uint8_t) override {}
  void WaitMs(std::uint32_t) override {}
  std::uint32_t ClockMs() override { return 0; }
  // Answers false for the first key_after polls and true after that, counting every call; the wait
  // test therefore expects key_after + 1 polls.
  bool KeyWaiting() override { return polls++ >= key_after; }
  // The restart returns, so the sequence goes on to return its status; the marker shows that the
  // restart came after the closing text.
  void Restart() override {
    ++restarts;
    if (console != nullptr) console->Write("<restart>");
  }
  // No record store.
  bool WriteRecord(const std::string&, const std::vector<std::uint8_t>&) override { return false; }
  bool ReadRecord(const std::string&, std::vector<std::uint8_t>&) override { return false; }
  bool RemoveRecord(const std::string&) override { return true; }
  std::vector<std::string> RecordNames() override { return {}; }

 private:
  // Counts the access and returns the all-ones value given by the caller.
  template <class T>
  T Other(T v) {
    ++other_pci;
    return v;
  }
};

// One ASIC line and one ROM line, so the full run expects both table counts to be 1 by the time
// the report runs. NoAsic and NoRom each leave one table empty.
constexpr const char* BothTables =
    "; test configuration\r\n"
    "ASIC 0521 FFFF TestChip FFFF 0 0\r\n"
    "ROM 20BF SST39SF010 20000 0\r\n";
constexpr const char* NoAsic = "ROM 20BF SST39SF010 20000 0\r\n";
constexpr const char* NoRom = "ASIC 0521 FFFF TestChip FFFF 0 0\r\n";

// A subsystem word with 0x0001 in the high half and the board vendor in the low half. The full run
// prints it as 0x14244, and ownership accepts 0 or 1 in the high half but not 2.
constexpr std::uint32_t Owned = (0x0001u << 16) | BoardVendorId;
constexpr const char* Nl = "\n";
constexpr const char* Banner =
    "\n----- Brindell Bios Flash for Starvane -----\n"
    "This bios update correct the reboot problem under Windows 2000 and Windows XP.\n";
constexpr const char* NotNeeded =
    "\nYour graphic board does not need to be reflashed by this utility.\n"
    "You can now restart your computer.\n";
constexpr const char* Completion =
    "\nThe graphic adapter bios is now up-to-date.\n"
    "Remove any disk from the floppy drive and press a key to reboot your PC.\n";
constexpr const char* NotUpdated =
    "\nThe graphic adapter bios was not updated.\n"
    "Remove any disk from the floppy drive and press a key to reboot your PC.\n";

// One sequence run, with the callbacks' scripted results and the records they keep.
struct FlowRun {
  FakePort port;
  StringConsole out;
  RunState rs{port, out};
  std::uint16_t report_result = 0;
  // The report writes these into the discovery state as the last adapter found. With the default
  // of bus 1, device 0, the subsystem read lands on port.subsystem[{1, 0}], which the constructor
  // sets to Owned.
  std::uint32_t report_last_bn = 1;
  std::uint32_t report_last_dn = 0;
  // The nth update call returns element n-1, and the last element once the calls run past the end,
  // so {3} returns 3 on every call.
  std::vector<int> update_results{0};
  int report_calls = 0;
  int update_calls = 0;
  std::uint16_t nasic_at_report = 0;
  std::uint16_t nrom_at_report = 0;
  std::vector<std::string> update_args;

  explicit FlowRun(const char* config = BothTables) {
    rs.config_text = config;
    port.console = &out;
    port.subsystem[{1, 0}] = Owned;
    // The table counts are taken at the moment of the call, which shows the configuration was
    // parsed before the report.
    rs.flow.report = [this](RunState& s) -> std::uint16_t {
      ++report_calls;
      nasic_at_report = s.cfg.nasic;
      nrom_at_report = s.cfg.nrom;
      s.discovery.adapters.last_bn = report_last_bn;
      s.discovery.adapters.last_dn = report_last_dn;
      s.out.Print("<report>\n");
      return report_result;
    };
    // The arguments are recorded as "adapter,image,reboot,mode"; every test expects "0,0,r,0".
    rs.flow.update = [this](RunState& s, const char* adapter, const char* image, const char* reboot,
                            int mode) -> int {
      ++update_calls;
      update_args.push_back(std::string(adapter) + "," + image + "," + reboot + "," + std::to_string(mode));
      s.out.Print("<update>\n");
      const std::size_t i = static_cast<std::size_t>(update_calls - 1);
      return update_results[std::min(i, update_results.size() - 1)];
    };
  }

  // argv holds args.size() + 1 entries, all "bbflash" at first; the test's arguments are then
  // copied in from index 1.
  int Main(const std::vector<const char*>& args = {}) {
    std::vector<const char*> argv(args.size() + 1, "bbflash");
    std::copy(args.begin(), args.end(), argv.begin() + 1);
    return RunMainSequence(rs, static_cast<int>(argv.size()), argv.data());
  }
};

// The line the sequence prints for the subsystem word, in lowercase hex with no leading zeros and
// a trailing space; for example, Owned gives "adapt : 0x14244 \n".
std::string Adapt(std::uint32_t word) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "adapt : 0x%x \n", word);
  return buf;
}

TEST(MainSequence, FullRunPrintsEveryTextInOrderAndRestarts) {
  FlowRun r;
  EXPECT_EQ(r.Main(), 0);
  EXPECT_EQ(r.out.text(), std::string(Nl) + Banner + "<report>\n" + "adapt : 0x14244 \n" + "<update>\n" +
                              Completion + "<restart>");
  EXPECT_EQ(r.report_calls, 1);
  EXPECT_EQ(r.update_args, (std::vector<std::string>{"0,0,r,0"}));
  EXPECT_EQ(r.port.restarts, 1);
  // The configuration was parsed before the report ran.
  EXPECT_EQ(r.nasic_at_report, 1);
  EXPECT_EQ(r.nrom_at_report, 1);
  // The two requests are the ASIC table and the ROM table.
  EXPECT_EQ(r.rs.heap.requests(), 2u);
}

TEST(MainSequence, DosBoxPrintsOnlyTheMessageAndTouchesNothing) {
  FlowRun r;
  r.port.privilege = 3;
  EXPECT_EQ(r.Main(), 1);
  EXPECT_EQ(r.out.text(), "\nPlease reboot to DOS and run again.\n");
  EXPECT_EQ(r.rs.heap.requests(), 0u);
  EXPECT_TRUE(r.port.dword_reads.empty());
  EXPECT_EQ(r.port.other_pci, 0);
  EXPECT_EQ(r.report_calls, 0);
  EXPECT_EQ(r.port.polls, 0);
  EXPECT_EQ(r.port.restarts, 0);
}

TEST(MainSequence, EitherTableFailingRefusesAfterBothRequests) {
  // Whether the first or the second request fails, both are still made, and neither table is kept
  // afterwards.
  for (const std::uint64_t failing : {1u, 2u}) {
    FlowRun r;
    r.rs.heap.FailRequest(failing);
    EXPECT_EQ(r.Main(), 1) << failing;
    EXPECT_EQ(r.out.text(), "\nMemory allocation error\n") << failing;
    EXPECT_EQ(r.rs.heap.requests(), 2u) << failing;
    EXPECT_EQ(r.report_calls, 0) << failing;
    EXPECT_FALSE(r.rs.cfg.asic) << failing;
    EXPECT_FALSE(r.rs.cfg.rom) << failing;
  }
}

TEST(MainSequence, ReportNineEndsWithTheNotNeededText) {
  // A report result of 9 ends the run even with "-f", after the subsystem line has been printed.
  for (const char* arg : {"", "-f"}) {
    FlowRun r;
    r.report_result = 9;
    std::vector<const char*> args;
    if (*arg != '\0') args.push_back(arg);
    EXPECT_EQ(r.Main(args), 1) << arg;
    EXPECT_EQ(r.out.text(), std::string(Nl) + Banner + "<report>\n" + Adapt(Owned) + NotNeeded) << arg;
    EXPECT_EQ(r.update_calls, 0) << arg;
    EXPECT_EQ(r.port.restarts, 0) << arg;
  }
  // Any other report result goes on.
  for (const std::uint16_t result : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{8}, std::uint16_t{10}}) {
    FlowRun r;
    r.report_result = result;
    EXPECT_EQ(r.Main(), 0) << result;
    EXPECT_EQ(r.update_calls, 1) << result;
  }
}

TEST(MainSequence, OwnershipCheckUnlessFirstArgumentIsExactlyDashF) {
  struct Case {
    std::vector<const char*> args;
    std::uint32_t word;
    bool updates;
    // With "-f" as the first argument only the printed word is read (1 read); otherwise the
    // ownership check reads it a second time (2 reads).
    std::size_t subsystem_reads;
  };
  const Case cases[] = {
      {{}, (0x0001u << 16) | BoardVendorId, true, 2},
      {{}, (0x0000u << 16) | BoardVendorId, true, 2},
      {{}, (0x0002u << 16) | BoardVendorId, false, 2},
      {{}, (0x0001u << 16) | (BoardVendorId ^ 1), false, 2},
      {{}, 0xFFFFFFFF, false, 2},
      {{"-f"}, 0x12345678, true, 1},
      {{"-f", "extra"}, 0x12345678, true, 1},
      {{"-F"}, 0x12345678, false, 2},
      {{"-F"}, (0x0001u << 16) | BoardVendorId, true, 2},
      {{"-fx"}, 0x12345678, false, 2},
      {{"x", "-f"}, 0x12345678, false, 2},
      {{""}, 0x12345678, false, 2},
  };
  for (const Case& c : cases) {
    FlowRun r;
    r.port.subsystem[{1, 0}] = c.word;
    const std::string what = (c.args.empty() ? std::string("(none)") : std::string(c.args[0])) + " " +
                             std::to_string(c.word);
    const int status = r.Main(c.args);
    EXPECT_EQ(r.port.dword_reads.size(), c.subsystem_reads) << what;
    const std::string head = std::string(Nl) + Banner + "<report>\n" + Adapt(c.word);
    if (c.updates) {
      EXPECT_EQ(status, 0) << what;
      EXPECT_EQ(r.out.text(), head + "<update>\n" + Completion + "<restart>") << what;
    } else {
      EXPECT_EQ(status, 1) << what;
      EXPECT_EQ(r.out.text(), head + NotNeeded) << what;
      EXPECT_EQ(r.update_calls, 0) << what;
    }
  }
}

// The subsystem word comes from the adapter the report's scan recorded last
// (bus 0, device 0 when none was ever recorded).
TEST(MainSequence, SubsystemWordOfTheLastRecordedAdapter) {
  struct Case {
    std::uint32_t bn, dn;
  };
  // Case{0, 0} matches the default when no adapter was recorded.
  for (const Case c : {Case{2, 0x18}, Case{0, 0}, Case{7, 0xF8}}) {
    FlowRun r;
    r.report_last_bn = c.bn;
    r.report_last_dn = c.dn;
    r.port.subsystem.clear();
    r.port.subsystem[{static_cast<int>(c.bn), static_cast<int>(c.dn)}] = (0x0000u << 16) | BoardVendorId;
    // A wrong word at bus 1, device 0 makes any read there fail the test by refusing the update.
    r.port.subsystem[{1, 0}] = 0x11111111;
    EXPECT_EQ(r.Main(), 0);
    ASSERT_EQ(r.port.dword_reads.size(), 2u);
    for (const auto& read : r.port.dword_reads) {
      EXPECT_EQ(read, std::make_tuple(static_cast<int>(c.bn), static_cast<int>(c.dn), 0x2C));
    }
    EXPECT_NE(r.out.text().find(Adapt(BoardVendorId)), std::string::npos);
  }
}

TEST(MainSequence, EmptyTablesRefusedAfterReportAndOwnership) {
  struct Case {
    const char* config;
    std::vector<const char*> args;
    const char* tail;
  };
  const Case cases[] = {
      {NoAsic, {"-f"}, "No ASIC is defined in mirelond.cfg\n"},
      {NoRom, {"-f"}, "No ROM is defined in mirelond.cfg\n"},
      {"", {"-f"}, "No ASIC is defined in mirelond.cfg\n"},
      {NoAsic, {}, "No ASIC is defined in mirelond.cfg\n"},
  };
  for (const Case& c : cases) {
    FlowRun r(c.config);
    EXPECT_EQ(r.Main(c.args), 1) << c.tail;
    EXPECT_EQ(r.out.text(), std::string(Nl) + Banner + "<report>\n" + Adapt(Owned) + c.tail) << c.tail;
    EXPECT_EQ(r.report_calls, 1);
    EXPECT_EQ(r.update_calls, 0);
  }
  // Ownership is decided first.
  FlowRun r(NoAsic);
  r.port.subsystem[{1, 0}] = 0x12345678;
  EXPECT_EQ(r.Main(), 1);
  EXPECT_EQ(r.out.text(), std::string(Nl) + Banner + "<report>\n" + Adapt(0x12345678) + NotNeeded);
}

// The last result decides the closing line and the status when the restart
// returns: 1, or 3 on the fifth call, is a failure; 0 and 2 are not.
TEST(MainSequence, UpdateCalledAgainOnlyWhileAccessFails) {
  struct Case {
    std::vector<int> results;
    int calls;
    bool failed;
  };
  // {3} shows that five calls is the limit and 3 on the fifth call fails. {3, 3, 0} stops at the
  // first result other than 3, and {3, 3, 3, 3, 2} counts as success.
  const Case cases[] = {
      {{3}, 5, true},        {{1}, 1, true},        {{0}, 1, false},
      {{2}, 1, false},       {{3, 3, 0}, 3, false}, {{3, 1}, 2, true},
      {{3, 3, 3, 3, 2}, 5, false}, {{3, 3, 3, 3, 1}, 5, true}, {{3, 3, 3, 3, 0}, 5, false},
  };
  for (const Case& c : cases) {
    FlowRun r;
    r.update_results = c.results;
    EXPECT_EQ(r.Main(), c.failed ? 1 : 0) << c.results.size();
    EXPECT_EQ(r.update_calls, c.calls);
    EXPECT_EQ(r.port.restarts, 1);
    std::string updates;
    for (int i = 0; i < c.calls; ++i) updates += "<update>\n";
    EXPECT_EQ(r.out.text(), std::string(Nl) + Banner + "<report>\n" + Adapt(Owned) + updates +
                                (c.failed ? NotUpdated : Completion) + "<restart>");
    for (const std::string& a : r.update_args) EXPECT_EQ(a, "0,0,r,0");
  }
}

TEST(MainSequence, WaitsForAKeyThenRestarts) {
  // 250 polls shows the wait keeps polling until a key shows, with no poll limit.
  for (const int key_after : {0, 1, 250}) {
    FlowRun r;
    r.port.key_after = key_after;
    EXPECT_EQ(r.Main(), 0);
    EXPECT_EQ(r.port.polls, key_after + 1);
    EXPECT_EQ(r.port.restarts, 1);
  }
}

// Without an update callback the sequence returns 1 before any table request or report call.
TEST(MainSequence, DoesNotRunWithoutReportAndUpdate) {
  FlowRun r;
  r.rs.flow.update = nullptr;
  EXPECT_EQ(r.Main(), 1);
  EXPECT_EQ(r.rs.heap.requests(), 0u);
  EXPECT_EQ(r.report_calls, 0);
}

}  // namespace
}  // namespace bbflash::flow
