// The parallel path of the update on simulated boards: the console output, the
// result, whether the machine restarted, and what the flash part holds after.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/demo_payload.h"
#include "support/machine_toml.h"

#include "config/builtin_config.h"
#include "flash/parallel/bus_tables.h"
#include "flash/sim_rom.h"
#include "config/parser.h"
#include "core/run_state.h"
#include "image/option_rom.h"
#include "image/payload.h"
#include "record/open_close.h"
#include "record/record.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "update/update_procedure.h"

namespace bbflash::update {
namespace {

enum class End { Returned, Reset, PowerLost };

struct Outcome {
  End end = End::Returned;
  int rc = -1;
  std::string out;
};

// One call of the update on a machine, as the main sequence makes it.
class Board {
 public:
  explicit Board(sim::MachineConfig cfg, std::string_view config_text = config::BuiltinConfigText())
      : machine(std::move(cfg)), rs(machine, console) {
    machine.StartRun();
    rs.payload = testing::DemoPayload();
    rs.cfg.asic = std::make_unique<config::AsicEntry[]>(config::MaxAsicEntries);
    rs.cfg.rom = std::make_unique<config::RomPart[]>(config::MaxRomParts);
    config::ParseConfiguration(config_text, rs.cfg);
  }

  Outcome Update() {
    Outcome o;
    try {
      o.rc = UpdateProcedure(rs, "0", "0", "r", 0);
    } catch (const sim::MachineReset&) {
      o.end = End::Reset;
    } catch (const sim::PowerLost&) {
      o.end = End::PowerLost;
      machine.adapter(0).LosePower();
    }
    o.out = console.text();
    return o;
  }

  std::vector<std::uint8_t>& array() { return machine.adapter(0).flash()->array(); }
  const sim::FlashCounters& counters() { return machine.adapter(0).flash()->counters(); }

  sim::Machine machine;
  StringConsole console;
  RunState rs;
};

// A machine with one adapter at bus 1, device 0, its keys and `extra`.
sim::MachineConfig Machine(unsigned device_id, std::string_view flash, const toml::table& extra = {}) {
  const toml::table adapter{{"bus", 1}, {"device", 0}, {"device_id", device_id}, {"strap", 4}, {"flash", flash}};
  return sim::ParseMachineText(testing::MachineToml({}, {testing::Merged(adapter, extra)}), "inline.toml");
}

// The adapter's contents from a file (see WriteTemp).
toml::table Contents(const std::string& file) { return toml::table{{"contents", file}}; }

std::vector<std::uint8_t> Payload() {
  const auto p = testing::DemoPayload();
  return {p.begin(), p.end()};
}

// Deterministic old contents without a part number in them.
std::vector<std::uint8_t> OldContents(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 77;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  v[2] = 0;  // the ROM's own length byte: nothing to search
  return v;
}

// The lines every parallel run prints before the flash type; rom is what the
// part held when the run started (empty: nothing with a part number).
std::string Front(std::uint16_t asic_id, const std::vector<std::uint8_t>& rom = {}) {
  const auto p = Payload();
  char part[14] = {};
  const bool found = image::FindPartNumber(p.data(), image::PayloadLength, part) == 0;
  char line[128];
  std::string s = "Parallel ROM\n";
  char rom_part[14] = {};
  if (rom.size() > 2 && image::FindPartNumber(rom.data(), std::min<std::uint32_t>(
                            static_cast<std::uint32_t>(rom.size()), rom[2] * 512u), rom_part) == 0) {
    std::snprintf(line, sizeof line, "ROM BiosP/N  = %s\n", rom_part);
    s += line;
  } else {
    s += "ROM BiosP/N  = n/a \n";
  }
  std::snprintf(line, sizeof line, "   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n",
                image::ImageDeviceId(p.data()), asic_id);
  s += line;
  if (found) {
    std::snprintf(line, sizeof line, "   File BiosP/N = %s\n", part);
  } else {
    std::snprintf(line, sizeof line, "   File BiosP/N  = n/a \n");
  }
  return s + line;
}

// A file beside the test's temporary directory holding the given bytes.
std::string WriteTemp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f != nullptr) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

// The image followed by 0xFF up to n.
std::vector<std::uint8_t> Padded(std::size_t n) {
  auto v = Payload();
  v.resize(n, 0xFF);
  return v;
}

void ExpectRange(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                 std::size_t from, std::size_t to, const char* what) {
  ASSERT_GE(got.size(), to);
  ASSERT_GE(want.size(), to);
  const auto mis = std::mismatch(got.begin() + static_cast<std::ptrdiff_t>(from),
                                 got.begin() + static_cast<std::ptrdiff_t>(to),
                                 want.begin() + static_cast<std::ptrdiff_t>(from));
  EXPECT_TRUE(mis.first == got.begin() + static_cast<std::ptrdiff_t>(to))
      << what << ": first difference at 0x" << std::hex << (mis.first - got.begin());
}

struct WriteCase {
  const char* name;
  unsigned device_id;
  const char* part;
  std::uint32_t size;
  toml::table extra;        // further keys of the adapter
  const char* tail;         // what follows the front
  std::uint32_t write_len;  // bytes that must hold the padded image after
};

// Successful writes: page and byte parts, straight and permuted wiring, an
// HDCP chip. The part beyond the written range keeps its old contents.
TEST(UpdateProcedure, WritesVerifiesAndRestarts) {
  const WriteCase cases[] = {
      {"page part", 0x0501, "AT29C512", 0x10000, {},
       "Flash type = 5D1F, AT29C512\n65536 of 65536 bytes written\nFlash ROM is locked.\n"
       "65536 of 65536 bytes verified.\n", 0x10000},
      {"byte part, 128 KB", 0x0501, "SST39SF010", 0x20000, toml::table{{"protected", false}},
       "Flash type = B5BF, SST39SF010\n65536 of 65536 bytes written\nFlash ROM is locked.\n"
       "65536 of 65536 bytes verified.\n", 0x10000},
      {"HDCP chip, 128 KB page part", 0x0521, "AT29C010A", 0x20000, {},
       "Flash type = D51F, AT29C010A\n64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\n"
       "Flash ROM is locked.\n64512 of 64512 bytes verified.\n", 0xFC00},
      {"HDCP chip, 128 KB byte part", 0x0531, "AT49LV010", 0x20000, toml::table{{"protected", false}},
       "Flash type = 171F, AT49LV010\n64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\n"
       "Flash ROM is locked.\n64512 of 64512 bytes verified.\n", 0xFC00},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old = OldContents(c.size);
    const std::string file = WriteTemp(std::string("old_") + c.part + ".bin", old);
    Board b(Machine(c.device_id, c.part, testing::Merged(c.extra, Contents(file))));
    const Outcome o = b.Update();
    EXPECT_EQ(o.end, End::Reset);
    EXPECT_EQ(o.out, Front(static_cast<std::uint16_t>(c.device_id)) + c.tail);
    const auto want = Padded(c.write_len);
    ExpectRange(b.array(), want, 0, c.write_len, "written range");
    ExpectRange(b.array(), old, c.write_len, c.size, "beyond the written range");
  }
}

// A part found only through the permuted wiring is written through it: the
// part's own array holds the image as its pins see it.
TEST(UpdateProcedure, WritesThroughThePermutedWiring) {
  for (const char* part : {"AT29C512", "SST39SF010"}) {
    SCOPED_TRACE(part);
    const sim::PartSpec* spec = sim::FindPart(part);
    ASSERT_NE(spec, nullptr);
    const auto old = OldContents(spec->size);
    const std::string file = WriteTemp(std::string("perm_") + part + ".bin", old);
    Board b(Machine(0x0501, part,
                    toml::table{{"wiring", "permuted"}, {"protected", spec->page != 0}, {"contents", file}}));
    const Outcome o = b.Update();
    EXPECT_EQ(o.end, End::Reset);
    char flash_line[64];
    std::snprintf(flash_line, sizeof flash_line, "Flash type = %04X, %s\n", spec->id, part);
    EXPECT_EQ(o.out, Front(0x0501) + flash_line +
                         "65536 of 65536 bytes written\nFlash ROM is locked.\n65536 of 65536 bytes verified.\n");
    const auto img = Padded(0x10000);
    std::size_t bad = 0;
    for (std::uint32_t a = 0; a < 0x10000; ++a) {
      if (b.array()[a] != b.rs.discovery.bus.data_in[img[PhysAddr(b.rs.discovery.bus, a)]]) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    ExpectRange(b.array(), old, 0x10000, spec->size, "beyond the written range");
  }
}

struct FailCase {
  const char* name;
  unsigned device_id;
  toml::table machine_extra;
  const char* part;
  std::string tail;
  int rc;
  bool untouched;  // the part must hold its old contents
};

TEST(UpdateProcedure, RefusalsAndFailures) {
  const std::vector<FailCase> cases = {
      {"unknown part", 0x0501, {}, "none", "Flash type unknown.\n\a\a", 1, false},
      {"32 KB part", 0x0501, {}, "AT29C256", "Flash type = DC1F, AT29C256\nFile too large.\n", 1, true},
      // The HDCP rule leaves out the top 1 KB below 64 KB; it never makes a
      // part look larger than it is.
      {"32 KB part on an HDCP chip", 0x0521, {}, "AT29C256", "Flash type = DC1F, AT29C256\nFile too large.\n", 1,
       true},
      {"page timeout", 0x0501, toml::table{{"faults", toml::table{{"hang", true}}}}, "AT29C512",
       "Flash type = 5D1F, AT29C512\nWrite Error 01: 0 of 65536 bytes written\n\a\a", 1, false},
      {"erase timeout", 0x0501, toml::table{{"protected", false}, {"faults", toml::table{{"hang", true}}}}, "SST39SF010",
       "Flash type = B5BF, SST39SF010\nWrite Error 11: 0 of 65536 bytes written\n"
       "Error: 65536 bytes past the written range not restored\n\a\a",
       1, false},
      {"byte timeout", 0x0501,
       toml::table{{"protected", false},
                   {"faults", toml::table{{"stuck", toml::array{toml::table{{"offset", 0xD005}, {"mask", 0x01}}}}}}},
       "SST39SF010",
       "Flash type = B5BF, SST39SF010\nWrite Error 12: 53253 of 65536 bytes written\n\a\a", 1, false},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::PartSpec* spec = sim::FindPart(c.part);
    toml::table extra = c.machine_extra;
    std::vector<std::uint8_t> old;
    if (spec != nullptr) {
      old = OldContents(spec->size);
      if (old.size() > 0xD005) old[0xD005] &= 0xFE;  // the stuck bit stays 0 where the image wants 0xFF
      extra.insert_or_assign("contents", WriteTemp(std::string("fail_") + c.part + ".bin", old));
    }
    Board b(Machine(c.device_id, c.part, extra));
    const Outcome o = b.Update();
    EXPECT_EQ(o.end, End::Returned);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.out, Front(static_cast<std::uint16_t>(c.device_id)) + c.tail);
    if (c.untouched) {
      EXPECT_TRUE(b.array() == old);
    }
  }
}

// A ROM that already holds the image followed by 0xFF is left alone.
TEST(UpdateProcedure, AlreadyProgrammed) {
  const std::string file = WriteTemp("programmed.bin", Padded(0x10000));
  Board b(Machine(0x0501, "AT29C512", Contents(file)));
  const Outcome o = b.Update();
  EXPECT_EQ(o.end, End::Reset);
  EXPECT_EQ(o.out, Front(0x0501, Padded(0x10000)) + "Flash type = 5D1F, AT29C512\nRom already programmed.\n");
  EXPECT_EQ(b.counters().pages_programmed, 0u);
}

// A record an earlier run left for this board that the replay could not apply
// holds bytes the board no longer has: no success over them. A ROM that
// already holds the image is left alone; a write the part needs goes in (it
// owns the whole part), but the lock probe, which could make no record of its
// own while the earlier one stays, is not run. Either way the update fails
// saying so, the machine does not restart and the record stays; nothing claims
// the ROM was left as it was when it holds the new image.
TEST(UpdateProcedure, ARecordLeftForTheBoardIsNoSuccess) {
  struct Case {
    const char* name;
    bool programmed;  // the ROM already holds the image
    const char* said;
  };
  const Case cases[] = {
      {"already programmed", true, "Rom already programmed.\n"},
      {"written", false, "65536 of 65536 bytes written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(c.programmed ? Machine(0x0501, "AT29C512", Contents(WriteTemp("programmed-record-left.bin", Padded(0x10000))))
                         : Machine(0x0501, "AT29C512"));
    RecoveryRecord left;
    left.board = {.bus = 1, .devfn = 0, .vendor_id = 0x5A56, .device_id = 0x0501, .subsystem = 0x00024244};
    left.step = RecoveryStep::PageWrite;
    left.ranges.push_back({0x10000, std::vector<std::uint8_t>(0x80, 0x33)});  // past the part's end
    const std::string name = RecoveryRecordName(1, 0);
    b.machine.records()[name] = EncodeRecoveryRecord(left);

    const Outcome o = b.Update();
    const std::string line = std::string("Error: ") + recovery::RecordLeftText;
    EXPECT_EQ(o.end, End::Returned);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, (c.programmed ? Front(0x0501, Padded(0x10000)) : Front(0x0501)) + "Flash type = 5D1F, AT29C512\n" +
                         c.said + line + "\n\a\a");
    EXPECT_EQ(b.rs.flow.verdict.outcome, UpdateOutcome::Failed);
    EXPECT_EQ(b.rs.flow.verdict.reason, line);
    EXPECT_EQ(b.machine.records().count(name), 1u);
    EXPECT_TRUE(b.array() == Padded(0x10000));
    EXPECT_EQ(b.counters().pages_programmed == 0, c.programmed);
  }
}

// A part that takes plain writes: the probe says so, the update fails, and the
// part holds the image it was given, not the probe's complemented bytes.
TEST(UpdateProcedure, UnlockedPartKeepsTheImage) {
  Board b(Machine(0x0501, "AT29C512", toml::table{{"faults", toml::table{{"unprotectable", true}}}}));
  const Outcome o = b.Update();
  EXPECT_EQ(o.end, End::Returned);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.out, Front(0x0501) +
                       "Flash type = 5D1F, AT29C512\n65536 of 65536 bytes written\nFlash ROM is unlocked.\n\a\a");
  ExpectRange(b.array(), Padded(0x10000), 0, 0x10000, "after the probe");
}

// A flash table that gives a part twice its real size: the second half of the
// write lands on the first, and only the final comparison can see it.
TEST(UpdateProcedure, VerifyError) {
  std::string cfg(config::BuiltinConfigText());
  const std::string row = "DC1F  AT29C256     0x8000 ";
  const auto at = cfg.find(row);
  ASSERT_NE(at, std::string::npos);
  cfg.replace(at, row.size(), "DC1F  AT29C256     0x10000");
  Board b(Machine(0x0501, "AT29C256"), cfg);
  const Outcome o = b.Update();
  EXPECT_EQ(o.rc, 1);
  // The window shows the part twice; both halves hold the image's second 32 KB.
  const auto img = Padded(0x10000);
  int verified = 0;
  while (verified < 0x10000 && img[static_cast<std::size_t>(verified)] ==
                                   img[0x8000 + (static_cast<std::size_t>(verified) & 0x7FFF)]) {
    ++verified;
  }
  ASSERT_LT(verified, 0x10000);
  EXPECT_EQ(o.out, Front(0x0501) + "Flash type = DC1F, AT29C256\n65536 of 65536 bytes written\n"
                                   "Flash ROM is locked.\nVerify Error: " + std::to_string(verified) +
                       " of 65536 bytes verified\n\a\a");
}

TEST(UpdateProcedure, EarlyExits) {
  {
    SCOPED_TRACE("no adapter");
    Board b(sim::ParseMachineText("privilege = 0\n", "inline.toml"));
    const Outcome o = b.Update();
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, "Adapter 0 not found.\n\a\a");
  }
  {
    SCOPED_TRACE("QV20 with a parallel ROM");
    Board b(Machine(0x0515, "AT29C512"));
    const Outcome o = b.Update();
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, Front(0x0515) +
                         "QV20 Parallel ROM: TVO/DVO inverted.\nUse '-pi' option to write inverted BIOS image.\n");
    EXPECT_EQ(b.counters().pages_programmed, 0u);
  }
  {
    SCOPED_TRACE("QV20 with prvid 1 goes on");
    Board b(Machine(0x0515, "AT29C512", toml::table{{"prvid", 1}}));
    const Outcome o = b.Update();
    EXPECT_EQ(o.end, End::Reset);
  }
  {
    SCOPED_TRACE("flash not detected");
    Board b(Machine(0x0600, "AT29C512", toml::table{{"flash_present", false}}));
    const Outcome o = b.Update();
    EXPECT_EQ(o.rc, 3);
    EXPECT_EQ(o.out, "Parallel ROM\nFlash not detected.\n");
  }
  for (std::uint64_t k : {1, 2, 3}) {
    SCOPED_TRACE("work buffer " + std::to_string(k) + " refused");
    Board b(Machine(0x0501, "AT29C512"));
    b.rs.heap.FailRequest(k);
    const Outcome o = b.Update();
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, "Parallel ROM\nMemory allocation error\n\a\a");
  }
}

// The power goes in the middle of the write; the next run, on the part as the
// loss left it, completes the update.
TEST(UpdateProcedure, PowerLossThenSecondRun) {
  const auto old = OldContents(0x10000);
  const std::string file = WriteTemp("before_loss.bin", old);
  Board first(Machine(0x0501, "AT29C512", Contents(file)));
  first.machine.clock().set_power_loss_at(3 * sim::Sec);
  const Outcome o1 = first.Update();
  ASSERT_EQ(o1.end, End::PowerLost);
  const auto after_loss = first.array();
  EXPECT_NE(after_loss, old);
  EXPECT_NE(after_loss, Padded(0x10000));

  const std::string file2 = WriteTemp("after_loss.bin", after_loss);
  Board second(Machine(0x0501, "AT29C512", Contents(file2)));
  const Outcome o2 = second.Update();
  EXPECT_EQ(o2.end, End::Reset);
  EXPECT_EQ(o2.out, Front(0x0501, after_loss) + "Flash type = 5D1F, AT29C512\n65536 of 65536 bytes written\n"
                                    "Flash ROM is locked.\n65536 of 65536 bytes verified.\n");
  ExpectRange(second.array(), Padded(0x10000), 0, 0x10000, "second run");
}

}  // namespace
}  // namespace bbflash::update
