// Recovery records: their encoding, what the next run does with one whose
// board is not there or is another board now, and what a run does when its
// record cannot be made durable.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "bbflash-sim/runner.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/load_config.h"
#include "core/run_state.h"
#include "record/open_close.h"
#include "record/record.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "support/machine_toml.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

using Bytes = std::vector<std::uint8_t>;

BoardIdentity SerialHdcpBoard(std::uint8_t bus = 0x01) {
  BoardIdentity b;
  b.bus = bus;
  b.vendor_id = 0x5A56;
  b.device_id = 0x0531;
  b.subsystem = 0x00014244;
  b.serial = true;
  b.part_known = true;
  b.part = 11;
  b.size = 0x20000;
  return b;
}

RecoveryRecord Sample() {
  RecoveryRecord r;
  r.board = SerialHdcpBoard();
  r.step = RecoveryStep::SerialErase;
  r.ranges.push_back({0x1FC00, Bytes(0x400, 0x5A)});
  r.ranges.push_back({0x10, {0x00, 0xFF, 0x12}});
  r.owned.push_back({0x100, 0x200});
  const Bytes window(0x20000, 0x33);
  r.fingerprints = WindowFingerprints(r, window.data(), 0x20000);
  return r;
}

TEST(RecoveryRecord, RoundTripsAndRefusesDamagedBytes) {
  const RecoveryRecord r = Sample();
  const Bytes bytes = EncodeRecoveryRecord(r);
  const auto back = DecodeRecoveryRecord(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->board, r.board);
  EXPECT_EQ(back->step, r.step);
  EXPECT_FALSE(back->failed);
  ASSERT_EQ(back->ranges.size(), 2u);
  EXPECT_EQ(back->ranges[0].offset, 0x1FC00u);
  EXPECT_EQ(back->ranges[0].bytes, r.ranges[0].bytes);
  EXPECT_EQ(back->ranges[1].bytes, r.ranges[1].bytes);
  ASSERT_EQ(back->owned.size(), 1u);
  EXPECT_EQ(back->owned[0].length, 0x200u);
  EXPECT_EQ(back->fingerprints, r.fingerprints);
  EXPECT_EQ(back->fingerprints.size(), 0x20000u / FingerprintBlock);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  {
    auto b = bytes;
    b[b.size() / 2] ^= 0x01;
    cases.push_back({"a flipped bit in a range", b});
  }
  {
    auto b = bytes;
    b.resize(b.size() - 5);
    cases.push_back({"cut short (a torn write)", b});
  }
  {
    auto b = bytes;
    b.at(3) = '1';  // the mark of the format before
    cases.push_back({"another format", b});
  }
  {
    auto b = bytes;
    b.insert(b.end() - 4, 0x00);
    cases.push_back({"a byte too many", b});
  }
  cases.push_back({"empty", {}});
  // Well-formed, with a right checksum, but not a record this updater makes.
  const auto encoded = [](auto change) {
    RecoveryRecord x = Sample();
    change(x);
    return EncodeRecoveryRecord(x);
  };
  cases.push_back({"a range past the window", encoded([](RecoveryRecord& x) { x.ranges[0].offset = 0x1FF00; })});
  cases.push_back({"ranges that overlap", encoded([](RecoveryRecord& x) { x.ranges[1].offset = 0x1FC10; })});
  cases.push_back({"an owned range over a recorded one", encoded([](RecoveryRecord& x) { x.owned[0].offset = 0x0; })});
  cases.push_back({"a step that does not exist", encoded([](RecoveryRecord& x) { x.step = RecoveryStep{9}; })});
  cases.push_back({"fingerprints that do not cover the part", encoded([](RecoveryRecord& x) { x.fingerprints.pop_back(); })});
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeRecoveryRecord(c.bytes).has_value()) << c.name;
  }
}

TEST(RecoveryRecord, NamesHaveOneSpelling) {
  EXPECT_EQ(RecoveryRecordName(0x01, 0x08), "bbflash-recovery-01-08");
  const auto place = ParseRecoveryRecordName("bbflash-recovery-a0-ff");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->first, 0xA0);
  EXPECT_EQ(place->second, 0xFF);
  // Aliases of a record's name are not records, and are told apart from
  // names that have nothing to do with records.
  for (const char* alias : {"bbflash-recovery-1-08", "bbflash-recovery- 1-08", "bbflash-recovery-+1-08",
                            "bbflash-recovery-01-08x", "bbflash-recovery-A0-FF", "BBFLASH-RECOVERY-01-08",
                            "bbflash-recovery-zz-00"}) {
    EXPECT_FALSE(ParseRecoveryRecordName(alias).has_value()) << alias;
    EXPECT_TRUE(LooksLikeRecoveryRecordName(alias)) << alias;
  }
  for (const char* other : {"adapter0", "bbflash-recover", "backup-01-00"}) {
    EXPECT_FALSE(ParseRecoveryRecordName(other).has_value()) << other;
    EXPECT_FALSE(LooksLikeRecoveryRecordName(other)) << other;
  }
  EXPECT_FALSE(LooksLikeRecoveryRecordName("bbflash-recovery-01-08"));
}

// A DevE1 (HDCP) board with a serial M25P10; `keys` fills its HDCP area.
constexpr const char* SerialHdcpToml = R"(
key_at_ms = 0
[[adapter]]
bus = 1
device = 0
device_id = 0x0531
subsystem = 0x00014244
strap = 11
flash = "M25P10"
contents = "scenarios/roms/older_bios_128k.bin"
)";

sim::MachineConfig WithKeys(const char* toml, std::uint8_t keys, std::optional<double> cut_ms = std::nullopt) {
  sim::MachineConfig config = testing::MachineFromToml(toml);
  auto& contents = config.adapters.at(0).contents;
  contents.resize(0x20000, 0xFF);
  std::fill(contents.begin() + 0x1FC00, contents.end(), keys);
  if (cut_ms) config.power_loss_at = static_cast<sim::Nanos>(*cut_ms * 1e6);
  return config;
}

// What one run of the updater left: its console, how it ended, adapter 0's
// array before and after, and the record store after.
struct Ran {
  std::string console;
  simrun::RunOutcome outcome;
  Bytes before;
  Bytes after;
  std::map<std::string, Bytes> records;
  bool record_kept = false;  // the store is not empty
  std::uint64_t erases = 0;  // chip erases the part took
};

// Runs the updater (no arguments, the image it carries) on a machine of
// `config` whose store holds `records`; `prepare` sees the machine first, and
// `apply_record` names a record to put back without the board proof.
Ran RunOn(const sim::MachineConfig& config, const std::map<std::string, Bytes>& records = {},
          const std::function<void(sim::Machine&)>& prepare = {}, const std::string& apply_record = {}) {
  sim::Machine machine(config);
  for (const auto& [name, bytes] : records) machine.records()[name] = bytes;
  if (prepare) prepare(machine);
  Ran r;
  r.before = machine.adapter(0).flash()->array();
  StringConsole console;
  r.outcome = simrun::RunOnMachine(machine, {}, image::PayloadImage(), console, nullptr, apply_record);
  r.console = console.text();
  r.after = machine.adapter(0).flash()->array();
  r.records = machine.records();
  r.record_kept = !r.records.empty();
  r.erases = machine.adapter(0).flash()->counters().erases;
  return r;
}

// The record a power cut inside the serial chip erase leaves on a board whose
// HDCP area holds `keys`.
std::map<std::string, Bytes> RecordOfCutErase(std::uint8_t keys) {
  return RunOn(WithKeys(SerialHdcpToml, keys, 2000.0)).records;
}

// A record goes back only onto the board it came from: carried to another
// board of the same model in the same slot, or to one with another part, it is
// kept and said, and that board is not written.
TEST(RecoveryReplay, ARecordGoesBackOnlyOntoTheBoardItCameFrom) {
  const std::map<std::string, Bytes> records = RecordOfCutErase(0x5A);
  ASSERT_EQ(records.size(), 1u);
  // The line names the slot and what differs.
  const std::string kept = "A recovery record for the board at 01 00 is kept, not applied: the board there cannot "
                           "have come from it (";

  {
    SCOPED_TRACE("the board it came from, erased by the cut");
    const Ran cut = RunOn(WithKeys(SerialHdcpToml, 0x5A, 2000.0));
    sim::MachineConfig again = WithKeys(SerialHdcpToml, 0x5A);
    again.adapters.at(0).contents = cut.after;
    const Ran r = RunOn(again, cut.records);
    EXPECT_NE(r.console.find("Restored 1024 bytes of the flash ROM at 01 00 left at risk by an interrupted run.\n"),
              std::string::npos)
        << r.console;
    EXPECT_TRUE(std::all_of(r.after.begin() + 0x1FC00, r.after.end(), [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_FALSE(r.record_kept);
  }
  {
    SCOPED_TRACE("another board of the same model, its own keys whole");
    const Ran r = RunOn(WithKeys(SerialHdcpToml, 0xA5), records);
    EXPECT_NE(r.console.find(kept + "1024 of its bytes hold bits an erase cannot have left, first at 0x1FC00).\n"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(r.console.find("Restored"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("now up-to-date"), std::string::npos) << r.console;
    EXPECT_EQ(r.after, r.before) << "that board's bytes are its own";
    EXPECT_TRUE(r.record_kept);
  }
  {
    SCOPED_TRACE("a board with another serial part in that slot");
    sim::MachineConfig other = WithKeys(SerialHdcpToml, 0x5A);
    other.adapters.at(0).strap = 9;
    other.adapters.at(0).flash = "AT25F1024";
    const Ran r = RunOn(other, records);
    EXPECT_NE(r.console.find(kept + "its strap names serial ROM 9, the record's 11).\n"), std::string::npos)
        << r.console;
    EXPECT_EQ(r.after, r.before);
    EXPECT_TRUE(r.record_kept);
  }
}

// The listing's serial lock probe puts the whole part at risk: its record
// holds all 128 KB. Cut at every 10 ms across it, board A leaves that record;
// another board of the same model (its own keys) put in the slot keeps every
// byte, and the record stays; board A itself takes it back, byte for byte.
TEST(RecoveryReplay, ABoardSwappedInAfterACutInTheListingsSerialProbeKeepsEveryByte) {
  const Bytes a = WithKeys(SerialHdcpToml, 0x5A).adapters.at(0).contents;
  int probe_records = 0;
  for (int ms = 300; ms <= 1100; ms += 10) {
    const Ran cut = RunOn(WithKeys(SerialHdcpToml, 0x5A, ms));
    if (cut.records.size() != 1) continue;
    const std::optional<RecoveryRecord> record = DecodeRecoveryRecord(cut.records.begin()->second);
    ASSERT_TRUE(record.has_value());
    if (record->step != RecoveryStep::SerialProbe) continue;
    ++probe_records;
    SCOPED_TRACE(ms);
    const Ran swapped = RunOn(WithKeys(SerialHdcpToml, 0xA5), cut.records);
    EXPECT_EQ(swapped.after, swapped.before) << swapped.console;
    EXPECT_TRUE(swapped.record_kept);
    EXPECT_NE(swapped.console.find("A recovery record for the board at 01 00 is kept, not applied: the board there "
                                   "cannot have come from it (its HDCP area: "),
              std::string::npos)
        << swapped.console;
    EXPECT_EQ(swapped.console.find("now up-to-date"), std::string::npos) << "no update over a kept record";

    sim::MachineConfig own = WithKeys(SerialHdcpToml, 0x5A);
    own.adapters.at(0).contents = cut.after;
    const Ran back = RunOn(own, cut.records);
    EXPECT_NE(back.console.find("Restored 131072 bytes of the flash ROM at 01 00"), std::string::npos)
        << back.console;
    EXPECT_TRUE(std::equal(a.begin() + 0x1FC00, a.end(), back.after.begin() + 0x1FC00)) << "its own keys";
  }
  EXPECT_GE(probe_records, 20) << "the sweep did not cross the probe";
}

constexpr const char* ParallelToml = R"(
key_at_ms = 0
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
subsystem = 0x00014244
strap = 4
flash = "SST39SF010"
contents = "scenarios/roms/older_bios_128k.bin"
)";

// A listed board whose part takes plain writes (protection off): the
// identification's command cycles reach it as page loads. `extra`: its
// contents and any further keys.
std::string ListedToml(const char* flash, const toml::table& extra = {}) {
  const toml::table adapter{{"bus", 1}, {"device", 0}, {"device_id", 0x0501}, {"subsystem", 0x00011234},
                            {"strap", 4}, {"flash", flash}, {"protected", false}};
  return testing::MachineToml(toml::table{{"key_at_ms", 0}}, {testing::Merged(adapter, extra)});
}

struct CutListing {
  std::map<std::string, Bytes> records;
  Bytes start;  // the array before the cut run
  Bytes left;   // the array the cut left
};

// The first power cut (in steps of 1 ms, a tenth of the ID mode's wait) that leaves a listing's record
// taken before the part was identified (with `changed`, once the
// identification's cycles have changed the part).
std::optional<CutListing> CutBeforeIdentification(const std::string& toml, bool changed) {
  for (double ms = 1; ms < 2000; ms += 1) {
    sim::MachineConfig config = testing::MachineFromToml(toml);
    config.power_loss_at = static_cast<sim::Nanos>(ms * 1e6);
    const Ran run = RunOn(config);
    const CutListing cut{.records = run.records, .start = run.before, .left = run.after};
    if (cut.records.size() != 1) continue;
    const auto record = DecodeRecoveryRecord(cut.records.begin()->second);
    if (!record || record->step != RecoveryStep::ParallelListing) continue;
    if (record->board.part_known) return std::nullopt;  // past the identification
    if (!changed || cut.left != cut.start) return cut;
  }
  return std::nullopt;
}

std::uint32_t RecordedBytes(const std::map<std::string, Bytes>& records) {
  const auto record = DecodeRecoveryRecord(records.begin()->second);
  std::uint32_t n = 0;
  for (const RecoveryRange& r : record->ranges) n += static_cast<std::uint32_t>(r.bytes.size());
  return n;
}

// A listing's record cut before the part was identified holds only the bytes
// the identification's command cycles can reach; every other byte of the
// window proves the board. On its own board (the identity tables' cycles
// reach a permuted part as page loads; a part that repeats through the
// window) it puts back what the cycles changed; on a
// board in the same slot with another part and other bytes past the first
// 64 KB it is kept, and not a byte of that board is written.
TEST(RecoveryReplay, AListingRecordCutBeforeIdentificationIsProvenByTheWindow) {
  struct Case {
    const char* name;
    std::string toml;
    bool changed;  // the cut left the part changed
  };
  const toml::table random{{"contents", "scenarios/roms/random_128k.bin"}};
  const std::string straight = ListedToml("AT29C010A", random);
  const Case own[] = {
      {"AT29C010A, nothing changed yet", straight, false},
      {"W29EE011, permuted wiring",
       ListedToml("W29EE011", testing::Merged(random, toml::table{{"wiring", "permuted"}})), true},
      {"AT29C512 repeating through the window, permuted wiring",
       ListedToml("AT29C512",
                  toml::table{{"contents", "scenarios/roms/older_bios_64k.bin"}, {"wiring", "permuted"}}),
       true},
  };
  for (const Case& c : own) {
    SCOPED_TRACE(c.name);
    const std::optional<CutListing> cut = CutBeforeIdentification(c.toml, c.changed);
    ASSERT_TRUE(cut.has_value()) << "no cut between the record and the identification changed the part";
    const std::uint32_t held = RecordedBytes(cut->records);
    EXPECT_LT(held, 0x20000u / 4) << "the record holds the cycles' reach, not the window";

    sim::MachineConfig again = testing::MachineFromToml(c.toml);
    again.adapters.at(0).contents = cut->left;
    const Ran r = RunOn(again, cut->records);
    EXPECT_NE(r.console.find("Restored " + std::to_string(held) +
                             " bytes of the flash ROM at 01 00 left at risk by an interrupted run.\n"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(r.after, cut->start) << "every byte as before the cut run";
    EXPECT_FALSE(r.record_kept);
  }

  SCOPED_TRACE("carried to a board with another part in that slot");
  const std::optional<CutListing> cut = CutBeforeIdentification(straight, false);
  ASSERT_TRUE(cut.has_value());
  sim::MachineConfig other = testing::MachineFromToml(
      ListedToml("SST39SF010", toml::table{{"contents", "scenarios/roms/older_bios_128k.bin"}}));
  // Its first 64 KB as the record's board had them: only the rest tells.
  Bytes contents = cut->start;
  std::copy(other.adapters.at(0).contents.begin() + 0x10000, other.adapters.at(0).contents.begin() + 0x20000,
            contents.begin() + 0x10000);
  ASSERT_NE(contents, cut->start);
  other.adapters.at(0).contents = contents;
  const Ran r = RunOn(other, cut->records);
  EXPECT_NE(r.console.find("A recovery record for the board at 01 00 is kept, not applied: the board there cannot "
                           "have come from it (the bytes outside the record differ, first in the 4 KB block at "
                           "0x10000).\n"),
            std::string::npos)
      << r.console;
  EXPECT_EQ(r.console.find("Restored"), std::string::npos) << r.console;
  EXPECT_EQ(r.after, r.before) << "that board's bytes are its own";
  EXPECT_EQ(r.after, contents);
  EXPECT_TRUE(r.record_kept);
}

// A listing's record holds the bytes of the copy that its caller's reach marks
// and every byte past the reach's end, and only those; it keeps that shape when
// the part is named (nothing for the lock probe yet), and with a probe reach the
// probe's 64 KB blocks join it.
TEST(RecoveryRecord, AListingRecordHoldsTheGivenReachAndEveryByteBeyondIt) {
  sim::Machine machine(testing::MachineFromToml(ListedToml("AT29C010A")));
  StringConsole console;
  RunState rs(machine, console);
  rs.config_text = config::BuiltinConfigText();
  ASSERT_TRUE(LoadConfigTables(rs));
  recovery::SetRecoveryBoard(rs.Log(), recovery::ReadBoardIdentity(rs.hw, 1, 0));

  Bytes copy(0x20000);
  for (std::size_t k = 0; k < copy.size(); ++k) copy[k] = static_cast<std::uint8_t>(k * 7 + (k >> 8));
  std::vector<bool> reach(0x18000, false);
  for (std::size_t k = 0x10; k < 0x20; ++k) reach[k] = true;
  for (std::size_t k = 0x12000; k < 0x12003; ++k) reach[k] = true;
  const auto part = [&](std::uint32_t from, std::uint32_t to) {
    return RecoveryRange{from, Bytes(copy.begin() + from, copy.begin() + to)};
  };
  const auto held = [&] {
    EXPECT_EQ(machine.records().size(), 1u);
    const auto record = DecodeRecoveryRecord(machine.records().begin()->second);
    EXPECT_TRUE(record.has_value());
    std::vector<std::pair<std::uint32_t, Bytes>> ranges;
    if (record) {
      for (const RecoveryRange& r : record->ranges) ranges.emplace_back(r.offset, r.bytes);
    }
    return ranges;
  };
  const auto as_pairs = [](const std::vector<RecoveryRange>& ranges) {
    std::vector<std::pair<std::uint32_t, Bytes>> p;
    for (const RecoveryRange& r : ranges) p.emplace_back(r.offset, r.bytes);
    return p;
  };

  ASSERT_TRUE(recovery::OpenListingRecovery(rs.Log(), hw::Window{}, copy.data(), 0x20000, reach));
  const std::vector<RecoveryRange> listed = {part(0x10, 0x20), part(0x12000, 0x12003), part(0x18000, 0x20000)};
  EXPECT_EQ(held(), as_pairs(listed)) << "before the part is named";

  recovery::NoteRecoveryPart(rs.Log(), 0xD51F, false);
  EXPECT_EQ(held(), as_pairs(listed)) << "the part named, no probe";

  recovery::NoteRecoveryPart(rs.Log(), 0xD51F, false, 0x100);
  EXPECT_EQ(held(), as_pairs({part(0, 0x10000), part(0x12000, 0x12003), part(0x18000, 0x20000)}))
      << "the probe's first block joins";
  recovery::CloseRecovery(rs.Log(), true);
  EXPECT_TRUE(machine.records().empty());
}

// A record made by hand, with a right checksum, is applied only when the board
// could have come from it through the step it names.
TEST(RecoveryReplay, AHandMadeRecordIsRefusedUnlessTheBoardCouldHaveComeFromIt) {
  const sim::MachineConfig config = testing::MachineFromToml(ParallelToml);
  const Bytes rom = [&] {
    sim::Machine m(config);
    return m.adapter(0).flash()->array();
  }();
  const auto record = [&](auto change) {
    RecoveryRecord r;
    r.board = {.bus = 1, .devfn = 0, .vendor_id = 0x5A56, .device_id = 0x0501, .subsystem = 0x00014244,
               .serial = false, .part_known = true, .part = 0xB5BF, .permuted = false, .size = 0x20000};
    r.step = RecoveryStep::ByteModeErase;
    r.owned.push_back({0, 0x10000});
    r.ranges.push_back({0x10000, Bytes(rom.begin() + 0x10000, rom.end())});
    r.fingerprints = WindowFingerprints(r, rom.data(), 0x20000);
    change(r);
    return std::map<std::string, Bytes>{{RecoveryRecordName(1, 0), EncodeRecoveryRecord(r)}};
  };
  const std::string text = "planted text";
  struct Case {
    const char* name;
    std::map<std::string, Bytes> records;
    bool applied;
  };
  const Case cases[] = {
      {"planted bytes the erase could not have left", record([&](RecoveryRecord& r) {
         std::copy(text.begin(), text.end(), r.ranges[0].bytes.begin() + 0x100);
       }),
       false},
      {"naming another part", record([](RecoveryRecord& r) { r.board.part = 0xD51F; }), false},
      {"the window outside the range and the step's own bytes differs", record([&](RecoveryRecord& r) {
         r.owned[0].length = 0x8000;  // 0x8000-0xFFFF now counts as outside
         Bytes other = rom;
         other[0x9000] ^= 0x01;
         r.fingerprints = WindowFingerprints(r, other.data(), 0x20000);
       }),
       false},
      {"the same, as the board reads", record([&](RecoveryRecord& r) {
         r.owned[0].length = 0x8000;
         r.fingerprints = WindowFingerprints(r, rom.data(), 0x20000);
       }),
       true},
      {"the board as it is", record([](RecoveryRecord&) {}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = RunOn(config, c.records);
    if (c.applied) {
      EXPECT_NE(r.console.find("Restored 65536 bytes of the flash ROM at 01 00"), std::string::npos) << r.console;
    } else {
      EXPECT_NE(r.console.find("kept, not applied: the board there cannot have come from it ("), std::string::npos)
          << r.console;
      EXPECT_EQ(r.console.find("Restored"), std::string::npos) << r.console;
      EXPECT_EQ(r.after, r.before) << "not a byte written";
      EXPECT_TRUE(r.record_kept);
      EXPECT_EQ(r.console.find(text), std::string::npos);
    }
  }
}

// A user who knows better names the record: it is put back although the
// board cannot be shown to have come from it (still only onto a board of its
// IDs and part), but never over a present HDCP area the record's bytes could
// not have produced: that area stays as it is, and so does the record.
TEST(RecoveryReplay, ANamedRecordIsAppliedWithoutTheBoardProofButNeverOverAPresentHdcpArea) {
  const std::map<std::string, Bytes> records = RecordOfCutErase(0x5A);
  const Ran cut = RunOn(WithKeys(SerialHdcpToml, 0x5A, 2000.0));
  struct Case {
    const char* name;
    std::function<void(sim::Machine&)> board;
    std::uint8_t keys_after;
    const char* line;
    bool record_kept;
  };
  const Case cases[] = {
      {"another board, its own keys whole", {}, 0xA5,
       "The flash ROM at 01 00 keeps 1024 bytes of its own that the record bbflash-recovery-01-00 could not have "
       "produced: they are not applied, and the record is kept.\n",
       true},
      {"another board whose keys were erased", [](sim::Machine& m) {
         auto& a = m.adapter(0).flash()->array();
         std::fill(a.begin() + 0x1FC00, a.end(), std::uint8_t{0xFF});
       },
       0x5A, "Restored 1024 bytes of the flash ROM at 01 00 left at risk by an interrupted run.\n", false},
      {"the board it came from, part of its keys reprogrammed", [&](sim::Machine& m) {
         m.adapter(0).flash()->array() = cut.after;
         auto& a = m.adapter(0).flash()->array();
         std::fill(a.begin() + 0x1FC00, a.begin() + 0x1FD00, std::uint8_t{0x5A});
       },
       0x5A, "Restored 1024 bytes of the flash ROM at 01 00 left at risk by an interrupted run.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = RunOn(WithKeys(SerialHdcpToml, 0xA5), records, c.board, "bbflash-recovery-01-00");
    EXPECT_NE(r.console.find(c.line), std::string::npos) << r.console;
    EXPECT_TRUE(std::all_of(r.after.begin() + 0x1FC00, r.after.end(),
                            [&](std::uint8_t b) { return b == c.keys_after; }));
    EXPECT_EQ(r.record_kept, c.record_kept);
  }
}

// A page write that fails on a permuted HDCP board (a part that never finishes
// its cycle) leaves its record and says so; the next run says the earlier run
// failed, not that it was interrupted, and puts the HDCP bytes back.
TEST(RecoveryReplay, APageWriteThatFailsSaysItsRecordStaysAndTheNextRunSaysItFailed) {
  constexpr const char* Toml = R"(
key_at_ms = 0
[[adapter]]
bus = 1
device = 0
device_id = 0x0531
subsystem = 0x00014244
strap = 4
flash = "AT29C010A"
wiring = "permuted"
contents = "scenarios/roms/older_bios_128k.bin"
[adapter.faults]
hang = true
)";
  sim::MachineConfig config = testing::MachineFromToml(Toml);
  const Ran first = RunOn(config);
  EXPECT_NE(first.console.find("Error: the bytes at risk on the flash ROM at 01 00 are kept in a recovery record for "
                               "the next run\n"),
            std::string::npos)
      << first.console;
  EXPECT_EQ(first.outcome.outcome, simrun::Outcome::Failed);
  ASSERT_EQ(first.records.size(), 1u);

  config.adapters.at(0).faults.flash.hang = false;
  config.adapters.at(0).contents = first.after;
  const Ran r = RunOn(config, first.records);
  EXPECT_NE(r.console.find("left at risk by a failed run.\n"), std::string::npos) << r.console;
  EXPECT_FALSE(r.record_kept);
}

// A record for a board that is not there, or whose identity differs, is
// reported and kept; the board present is not touched by it.
TEST(RecoveryReplay, ARecordForAnotherBoardIsKeptAndNeverApplied) {
  struct Case {
    const char* name;
    std::uint8_t bus;
    std::uint32_t subsystem;
    const char* line;
  };
  const Case cases[] = {
      {"board gone", 2, 0x00014244, "A recovery record for a board at 02 00 is kept: that board is not here.\n"},
      {"another board in its place", 1, 0x00011234,
       "A recovery record for the board at 01 00 is kept, not applied: the board there cannot have come from it (its "
       "subsystem word is 00014244, the record's 00011234).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRecord r;
    r.board = SerialHdcpBoard(c.bus);
    r.board.subsystem = c.subsystem;
    r.step = RecoveryStep::SerialErase;
    r.ranges.push_back({0x1FC00, Bytes(0x400, 0x00)});
    r.fingerprints.assign(0x20000 / FingerprintBlock, 0);
    const Ran out = RunOn(WithKeys(SerialHdcpToml, 0x5A), {{RecoveryRecordName(c.bus, 0), EncodeRecoveryRecord(r)}});
    EXPECT_NE(out.console.find(c.line), std::string::npos) << out.console;
    EXPECT_EQ(out.console.find("Restored"), std::string::npos) << out.console;
    EXPECT_TRUE(out.record_kept) << "the record stays";
    if (c.bus == 1) {
      EXPECT_EQ(out.after, out.before) << "the board the record names is not written";
    } else {
      EXPECT_NE(out.console.find("now up-to-date"), std::string::npos) << "a record of an absent board blocks no other";
    }
  }
}

// No record, no risk: when the store cannot make a record durable, the step
// that needs it does not start, the board keeps every byte, and the run ends
// with one line saying why; a record that cannot be removed stops every later
// write, so that it can never undo one.
TEST(RecoveryStore, AStepWhoseRecordCannotBeMadeDoesNotStart) {
  struct Case {
    const char* name;
    sim::MachineConfig config;
    bool fail_writes;
    const char* line;
  };
  const Case cases[] = {
      {"serial HDCP erase, write fails", WithKeys(SerialHdcpToml, 0x5A), true,
       "Error: the recovery record for the flash ROM at 01 00 could not be written: the step that needed it did not start\n"},
      {"parallel listing, write fails", testing::MachineFromToml(ParallelToml), true,
       "Error: the recovery record for the flash ROM at 01 00 could not be written: the step that needed it did not start\n"},
      {"parallel listing, removal fails", testing::MachineFromToml(ParallelToml), false,
       "Error: the recovery record for the flash ROM at 01 00 could not be removed: nothing more is written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fail_writes = c.fail_writes;
    const Ran r = RunOn(c.config, {}, [fail_writes](sim::Machine& m) {
      m.set_record_durability(
          [fail_writes](const std::string&, const Bytes* bytes) { return fail_writes ? false : bytes != nullptr; });
    });
    const std::string& text = r.console;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    const std::size_t at = text.find(c.line);
    if (at != std::string::npos) {
      EXPECT_EQ(at + std::strlen(c.line), text.size()) << "the last line: " << text;
    }
    EXPECT_EQ(r.outcome.exit_status, 1);
    EXPECT_EQ(r.after, r.before) << "not a byte changed";
    EXPECT_EQ(r.erases, 0u);
  }
}

// A serial lock probe the part took, whose restore cannot finish (the part
// never completes an operation): the probe's record stays for the next run,
// and the run says so.
TEST(RecoveryStore, ASerialProbeThatCannotPutTheBytesBackKeepsItsRecord) {
  sim::MachineConfig config = WithKeys(SerialHdcpToml, 0x5A);
  config.adapters.at(0).faults.flash.unprotectable = true;
  config.adapters.at(0).faults.flash.hang = true;
  const testing::FinishedRun run = testing::RunMachine(config);
  EXPECT_NE(run.console.find("Error: the bytes at risk on the flash ROM at 01 00 are kept in a recovery record for "
                             "the next run\n"),
            std::string::npos)
      << run.console;
  ASSERT_EQ(run.records.count(RecoveryRecordName(1, 0)), 1u) << run.console;
  const std::optional<RecoveryRecord> left = DecodeRecoveryRecord(run.records.at(RecoveryRecordName(1, 0)));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->step, RecoveryStep::SerialProbe);
}

// A record the serial erase leaves behind (the HDCP bytes are back, but the
// store cannot remove their record) would undo this write if replayed later:
// the update ends in a failure that says so, never in the verified line.
TEST(RecoveryStore, ASerialEraseRecordThatStaysIsNoSuccess) {
  // Only the erase's record cannot be removed; the listing's probe goes as usual.
  std::optional<RecoveryStep> last_written;
  const Ran run = RunOn(WithKeys(SerialHdcpToml, 0x5A), {}, [&last_written](sim::Machine& m) {
    m.set_record_durability([&last_written](const std::string&, const Bytes* bytes) {
      if (bytes != nullptr) {
        const std::optional<RecoveryRecord> r = DecodeRecoveryRecord(*bytes);
        last_written = r ? std::optional<RecoveryStep>(r->step) : std::nullopt;
        return true;
      }
      return last_written != RecoveryStep::SerialErase;
    });
  });
  const simrun::RunOutcome& out = run.outcome;
  const std::string& text = run.console;
  // The record is this run's own: the line says the store could not remove
  // it, not that an earlier run's record could not be applied, and does not
  // claim the step did not start (the image is written).
  const std::string left =
      "Error: the recovery record for the flash ROM at 01 00 could not be removed: nothing more is written";
  EXPECT_NE(text.find(left + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(recovery::RecordLeftText), std::string::npos) << text;
  EXPECT_EQ(text.find("did not start"), std::string::npos) << text;
  EXPECT_EQ(text.find("bytes verified"), std::string::npos) << text;
  EXPECT_EQ(out.outcome, simrun::Outcome::Failed) << text;
  EXPECT_EQ(out.reason, left);
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(run.records.count(RecoveryRecordName(1, 0)), 1u) << "the record stays";
  const Bytes& after = run.after;
  EXPECT_TRUE(std::all_of(after.begin() + 0x1FC00, after.end(), [](std::uint8_t b) { return b == 0x5A; }))
      << "the HDCP area is back";
}

}  // namespace
}  // namespace bbflash
