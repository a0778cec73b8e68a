// The way back through bbflash itself on the simulated PC: --backup leaves
// every board as it was and writes its twin, the update rehearsed on that twin
// in bbflash-sim prints what bbflash prints on the board, --restore after the
// update brings the part back byte for byte, another board's backup is
// refused, and a failed write ends without a restart. The update's end flash
// is also judged by the flash oracle (tests/oracle/flash_oracle.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <optional>

#include "image/payload.h"
#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "record/record.h"
#include "sim/display_adapter.h"
#include "sim/machine_file.h"
#include "support/oracle_judge.h"
#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

std::string BackupOf(const TwinRoot& root, const std::string& function, const char* ext) {
  for (const std::string& name : root.List(BackupDir)) {
    if (name.find(function) != std::string::npos && name.ends_with(ext)) {
      return std::string(BackupDir) + "/" + name;
    }
  }
  return "";
}

class BackupRestoreTest : public ::testing::TestWithParam<Board> {};

TEST_P(BackupRestoreTest, BackupTwinUpdateAndRestore) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  const auto before = FlashArrays(machine);
  TwinRoot root;

  // --backup: the part identified and put back as it was; backup, description, twin.
  const TwinRun backup = RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "");
  EXPECT_TRUE(FlashArrays(machine) == before) << "--backup changed the flash";
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  ASSERT_FALSE(rom.empty()) << backup.err;
  const std::string twin_file = BackupOf(root, "0000-01-00.0", ".toml");
  ASSERT_FALSE(twin_file.empty()) << backup.err;
  EXPECT_NE(backup.err.find("its twin, to rehearse the update on with bbflash-sim --machine: " + twin_file.substr(0, twin_file.size() - 5)),
            std::string::npos) << backup.err;

  // The twin loads; the update rehearsed on it prints what bbflash prints on the board.
  sim::MachineConfig twin_config;
  ASSERT_NO_THROW(twin_config = sim::LoadMachineFile(root.At(twin_file)));
  const TwinRun real = RunTwin(machine, root, UpdateArgs());
  ASSERT_EQ(real.status, 0) << real.err;
  if (machine.adapter_count() == 1) {
    // The restart comes back on Linux without --reboot, as on the boards here.
    twin_config.restart = sim::RestartKind::Returns;
    sim::Machine rehearsal(twin_config);
    const SimulatedRun rehearsed = RunSimulated(rehearsal);
    EXPECT_EQ(rehearsed.console, real.out);
    EXPECT_EQ(rehearsal.adapter(0).flash()->array(), machine.adapter(0).flash()->array());
  }
  ASSERT_FALSE(FlashArrays(machine) == before);
  for (const std::string& d : testing::JudgeFlashByOracle(ConfigOf(board), before, before, FlashArrays(machine),
                                                          oracle::Claim::Written, image::PayloadImage())) {
    ADD_FAILURE() << "the update: " << d;
  }

  // --restore of the backup: every byte back, the HDCP area and the bytes above the image included.
  const TwinRun restore = RunTwin(machine, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.err.find("is back in the flash ROM of the adapter at 0000:01:00.0"), std::string::npos)
      << restore.err;
  EXPECT_TRUE(FlashArrays(machine) == before) << "the restore did not bring the part back";
  const std::vector<std::string> names = root.List(BackupDir);
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".rec"); }))
      << "a recovery record was left";
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, BackupRestoreTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

TEST(LinuxTwinBackupRestore, AnotherBoardsBackupIsRefusedWithTheDifferences) {
  TwinRoot root;
  sim::Machine page(ConfigOf(BoardNamed("PageWrite")));
  ASSERT_EQ(RunTwin(page, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  sim::Machine serial(ConfigOf(BoardNamed("SerialOpcodeHdcp")));
  const auto before = FlashArrays(serial);
  const TwinRun r = RunTwin(serial, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bbflash: the backup " + rom + " is not of the board at 0000:01:00.0: nothing was written.\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bbflash:   ROM kind: backup parallel, board serial\n"), std::string::npos) << r.err;
  EXPECT_TRUE(FlashArrays(serial) == before);
}

// A backup that does not fit is refused with the board left as it was: a
// backup file changed since it was written (its size kept), and a board that
// differs from the backup's in one word only (the subsystem word).
TEST(LinuxTwinBackupRestore, ABackupThatDoesNotFitIsRefusedOnOneDifference) {
  struct Case {
    const char* name;
    bool damage_file;
    std::uint32_t subsystem;  // the board's, where the backup's is 0x00014244
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"a changed byte of the backup file", true, 0x00014244, 2,
       "its SHA-256 is not the one its description records (the file was changed or damaged). Nothing was written.\n"},
      {"another subsystem word only", false, 0x00024244, 1,
       "bbflash:   subsystem word: backup 0x00014244, board 0x00024244\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwinRoot root;
    const Board& board = BoardNamed("PageWrite");
    sim::Machine taken(ConfigOf(board));
    ASSERT_EQ(RunTwin(taken, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
    const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
    if (c.damage_file) {
      std::fstream f(root.At(rom), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0x100);
      f.put('\x5A');
    }
    sim::MachineConfig config = ConfigOf(board);
    config.adapters[0].subsystem = c.subsystem;
    sim::Machine machine(config);
    // What the board holds differs from the backup, so that a restore would write
    // (-f: the update's own ownership check would refuse the other subsystem word).
    ASSERT_EQ(RunTwin(machine, root, UpdateArgs({"-f"})).status, 0);
    const auto before = FlashArrays(machine);
    const TwinRun r = RunTwin(machine, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_TRUE(FlashArrays(machine) == before) << "the board was written";
  }
}

TEST(LinuxTwinBackupRestore, AFailedWriteEndsWithStatusOneNoRestartAndTheWayBack) {
  TwinRoot root;
  sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  config.adapters[0].faults.flash.hang = true;  // the chip erase never finishes
  sim::Machine machine(config);
  const TwinRun run = RunTwin(machine, root, UpdateArgs({"--reboot"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("Error: timeout : poll rom idle after bulk erase\n"), std::string::npos) << run.out;
  for (const OsCall& c : run.calls) {
    EXPECT_NE(c.what, "reboot");
    EXPECT_EQ(c.what.find("run systemctl"), std::string::npos) << c.what;
    EXPECT_NE(c.what, "sync");
  }
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  EXPECT_NE(run.err.find("bbflash: the update did not succeed. Do not restart or switch off this computer yet"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bbflash: to put the backup back:  bbflash --restore " + rom + " --backup-dir /backup\n"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bbflash: to try the update again: bbflash --backup-dir /backup --image-for-other-device\n"),
            std::string::npos)
      << run.err;
}

// Without a terminal and without --yes neither an update nor a restore
// touches anything: one line, status 2.
TEST(LinuxTwinBackupRestore, NoTerminalAndNoYesWritesNothing) {
  TwinRoot root;
  sim::Machine machine(ConfigOf(BoardNamed("PageWrite")));
  ASSERT_EQ(RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  const auto before = FlashArrays(machine);
  const std::vector<std::string> files = root.List(BackupDir);
  const std::string line =
      "bbflash: standard input is not a terminal, so no one can answer the question before the first write: nothing "
      "was written (give --yes to write without asking).\n";
  for (const Args& args : {Args{"--backup-dir", BackupDir}, Args{"--restore", rom, "--backup-dir", BackupDir}}) {
    SCOPED_TRACE(args[0]);
    const TwinRun run = RunTwin(machine, root, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.machine_writes, 0u);
    EXPECT_TRUE(FlashArrays(machine) == before);
    EXPECT_EQ(root.List(BackupDir), files) << "a file was written";
  }
}

// The exact commands of the recovery lines survive blanks and quotes in a path.
TEST(LinuxTwinBackupRestore, TheRecoveryCommandsQuoteWhatTheShellWouldSplit) {
  TwinRoot root;
  const std::string dir = "/backup/my stick/it's";
  std::filesystem::create_directories(root.At(dir));
  // Only its owner writes there, whatever the umask (bbflash refuses it otherwise).
  std::filesystem::permissions(root.At("/backup/my stick"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(root.At(dir), std::filesystem::perms::owner_all);
  sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  config.adapters[0].faults.flash.hang = true;
  sim::Machine machine(config);
  const TwinRun run = RunTwin(machine, root, {"--backup-dir", dir, "--yes", "--image-for-other-device", "-f"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string quoted = "'/backup/my stick/it'\\''s'";
  EXPECT_NE(run.err.find("bbflash: to try the update again: bbflash --backup-dir " + quoted + " --image-for-other-device -f\n"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bbflash: to put the backup back:  bbflash --restore '/backup/my stick/it'\\''s/bbflash-0000-01-00.0-"),
            std::string::npos) << run.err;
}

}  // namespace
}  // namespace bbflash::twin



namespace bbflash::twin {
namespace {

// A whole file's bytes.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// The record file bbflash left in the backup directory for the board at 01 00
// (its store's header before the record's own bytes), decoded; nullopt when
// there is none.
std::optional<RecoveryRecord> RecordLeft(const TwinRoot& root) {
  const std::string name = RecoveryRecordName(1, 0);
  for (const std::string& f : root.List(BackupDir)) {
    if (!f.starts_with(name)) continue;
    const std::vector<std::uint8_t> bytes = ReadAll(root.At(std::string(BackupDir) + "/" + f));
    // The store's header: its mark and the machine's hash (12 bytes).
    if (bytes.size() < 12) return std::nullopt;
    return DecodeRecoveryRecord(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end()));
  }
  return std::nullopt;
}

// The same model with other keys in its HDCP area.
sim::MachineConfig SiblingOf(const sim::MachineConfig& config) {
  sim::MachineConfig sibling = config;
  auto& c = sibling.adapters.at(0).contents;
  c.resize(0x20000, 0xFF);
  for (std::uint32_t k = 0x1FC00; k < 0x20000; ++k) c[k] = static_cast<std::uint8_t>(c[k] * 5 + 0x33 + k);
  return sibling;
}

// bbflash on Linux: a run cut at every 10 ms across the listing's serial lock
// probe leaves the whole-part record; another board of the same model put in
// the slot keeps every byte and the record stays; the board it came from
// takes it back, byte for byte.
TEST(LinuxTwinBackupRestore, ABoardSwappedInAfterACutInTheListingsSerialProbeKeepsEveryByte) {
  const sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  const sim::MachineConfig sibling = SiblingOf(config);
  const std::vector<std::uint8_t> original = sim::Machine(config).adapter(0).flash()->array();
  int probe_records = 0;
  // The probe runs from about 1.72 s to 2.19 s into the run (after the backup).
  for (sim::Nanos at = 1600 * sim::Ms; at <= 2300 * sim::Ms; at += 10 * sim::Ms) {
    sim::MachineConfig cut_config = config;
    cut_config.power_loss_at = at;
    sim::Machine first(cut_config);
    TwinRoot root;
    const TwinRun cut = RunForked(first, root, UpdateArgs());
    if (!cut.power_lost) break;
    const std::optional<RecoveryRecord> record = RecordLeft(root);
    if (!record || record->step != RecoveryStep::SerialProbe) continue;
    ++probe_records;
    SCOPED_TRACE(at / sim::Ms);

    sim::Machine swapped(sibling);
    const auto before = FlashArrays(swapped);
    const TwinRun on_sibling = RunTwin(swapped, root, UpdateArgs());
    EXPECT_TRUE(FlashArrays(swapped) == before) << on_sibling.err << on_sibling.out;
    EXPECT_NE(on_sibling.out.find("A recovery record for the board at 01 00 is kept, not applied: the board there "
                                  "cannot have come from it (its HDCP area: "),
              std::string::npos)
        << on_sibling.out;
    EXPECT_NE(on_sibling.status, 0);
    EXPECT_TRUE(RecordLeft(root).has_value()) << "the record stays";

    const std::unique_ptr<sim::Machine> own = PoweredUpAgain(config, first);
    const TwinRun back = RunTwin(*own, root, UpdateArgs());
    EXPECT_NE(back.out.find("Restored 131072 bytes of the flash ROM at 01 00"), std::string::npos) << back.out;
    const auto& now = own->adapter(0).flash()->array();
    EXPECT_TRUE(std::equal(original.begin() + 0x1FC00, original.end(), now.begin() + 0x1FC00)) << "its own keys";
  }
  EXPECT_GE(probe_records, 20) << "the sweep did not cross the probe";
}

// bbflash --restore on Linux: a board's own bytes decide which backup goes
// back and how (the same rule as bbflash-sim's). Its own backup goes back
// whole onto the board a failed update damaged; a sibling's is refused with
// the board left byte-identical, unless --other-board, which keeps the
// board's own keys; a blank board takes it after a line saying it cannot be
// shown to be its own; another part is refused even with --other-board, which
// is then not offered. Whatever is written, the board's present contents are
// backed up first.
TEST(LinuxTwinBackupRestore, ABoardsOwnBytesDecideWhichBackupGoesBackAndHow) {
  using Bytes = std::vector<std::uint8_t>;
  const sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  TwinRoot root;
  Bytes a;
  {
    sim::Machine m(config);
    a = m.adapter(0).flash()->array();
    ASSERT_EQ(RunTwin(m, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
  }
  ASSERT_EQ(a.size(), 0x20000u);
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  Bytes damaged = a;  // a failed update: the image range rewritten, the HDCP area erased and partly back
  for (std::uint32_t k = 0; k < 0x1FC00; ++k) damaged[k] = static_cast<std::uint8_t>(damaged[k] ^ 0x3C);
  std::fill(damaged.begin() + 0x1FC00 + 0x100, damaged.end(), std::uint8_t{0xFF});
  Bytes sibling = SiblingOf(config).adapters.at(0).contents;
  for (std::uint32_t k = 0; k < 0x1000; ++k) sibling[k] = static_cast<std::uint8_t>(sibling[k] ^ 0x11);
  Bytes keys_kept = a;
  std::copy(sibling.begin() + 0x1FC00, sibling.end(), keys_kept.begin() + 0x1FC00);

  struct Case {
    const char* name;
    Bytes board;
    const char* flash;  // another part: its name
    bool other_board;
    int status;
    Bytes after;
    std::vector<std::string> lines;
    bool offers_other_board;
  };
  const Case cases[] = {
      {"its own board, damaged by a failed update", damaged, nullptr, false, 0, a, {"bytes verified."}, false},
      {"a sibling", sibling, nullptr, false, 1, sibling,
       {"bbflash:   HDCP area: ", " of 1024 bytes of the board could not have come from the backup's"}, true},
      {"a sibling, --other-board", sibling, nullptr, true, 0, keys_kept,
       {"keeps its own bytes (those the update never writes)"}, false},
      {"a blank board", Bytes(0x20000, 0xFF), nullptr, false, 0, a,
       {"bbflash: the board's HDCP area read erased, so the backup cannot be shown to be this board's"}, false},
      {"another part, --other-board", Bytes(a.begin(), a.begin() + 0x10000), "M25P05", true, 1,
       Bytes(a.begin(), a.begin() + 0x10000), {"bbflash:   flash part: backup ST M25P10, board ST M25P05\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MachineConfig board = config;
    board.adapters.at(0).contents = c.board;
    if (c.flash != nullptr) {
      board.adapters.at(0).flash = c.flash;
      board.adapters.at(0).strap = 12;
    }
    sim::Machine m(board);
    const std::vector<std::string> files = root.List(BackupDir);
    Args args = {"--restore", rom, "--yes", "--backup-dir", BackupDir};
    if (c.other_board) args.push_back("--other-board");
    const TwinRun r = RunTwin(m, root, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& l : c.lines) EXPECT_NE(r.err.find(l), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--other-board writes") != std::string::npos, c.offers_other_board) << r.err;
    EXPECT_TRUE(m.adapter(0).flash()->array() == c.after) << r.err;
    // The backup of what the board held, taken before anything was written.
    std::string taken;
    for (const std::string& f : root.List(BackupDir)) {
      if (f.ends_with(".rom") && std::find(files.begin(), files.end(), f) == files.end()) taken = f;
    }
    ASSERT_FALSE(taken.empty()) << r.err;
    const Bytes held = ReadAll(root.At(std::string(BackupDir) + "/" + taken));
    Bytes window = c.board;
    while (window.size() < 0x20000) window.insert(window.end(), c.board.begin(), c.board.end());
    EXPECT_TRUE(held == window) << taken;
  }
}

// bbflash on Linux: a record left by a cut inside the serial chip erase of
// board A is refused on a sibling (its own keys whole), and so is one planted
// there (a right checksum, the store's header) with keys that could not have
// produced the sibling's; --apply-record never changes the sibling's present
// HDCP area; A itself takes its record back.
TEST(LinuxTwinBackupRestore, ARecordGoesBackOnlyOntoABoardItsBytesFit) {
  const sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  const sim::MachineConfig sibling = SiblingOf(config);
  sim::MachineConfig cut_config = config;
  cut_config.power_loss_at = 2800 * sim::Ms;  // inside the update's chip erase
  sim::Machine a(cut_config);
  TwinRoot root;
  ASSERT_TRUE(RunForked(a, root, UpdateArgs()).power_lost);
  const std::optional<RecoveryRecord> left = RecordLeft(root);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->step, RecoveryStep::SerialErase);
  std::string file;
  for (const std::string& f : root.List(BackupDir)) {
    if (f.starts_with(RecoveryRecordName(1, 0))) file = root.At(std::string(BackupDir) + "/" + f);
  }
  const std::vector<std::uint8_t> stored = ReadAll(file);
  ASSERT_GT(stored.size(), 12u) << file;
  // The same record with other bytes, its checksum right and the store's header kept.
  const auto planted = [&](const std::vector<std::uint8_t>& keys) {
    RecoveryRecord r = *left;
    r.ranges.at(0).bytes.assign(keys.begin() + 0x1FC00, keys.begin() + 0x20000);
    std::vector<std::uint8_t> bytes(stored.begin(), stored.begin() + 12);
    const std::vector<std::uint8_t> body = EncodeRecoveryRecord(r);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  const std::vector<std::uint8_t> a_keys = sim::Machine(config).adapter(0).flash()->array();
  const std::vector<std::uint8_t> b_keys = sibling.adapters.at(0).contents;
  std::vector<std::uint8_t> c_keys = a_keys;  // nobody's
  for (std::uint8_t& v : c_keys) v ^= 0x5A;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> record_file;
    bool sibling_board;  // else board A as the cut left it
    Args extra;
    bool applied;
    const std::vector<std::uint8_t>& keys_after;  // applied: the HDCP area then
  };
  const Case cases[] = {
      {"A's record on the sibling", stored, true, {}, false, b_keys},
      {"A's record on the sibling, --apply-record", stored, true, {"--apply-record", RecoveryRecordName(1, 0)}, false,
       b_keys},
      {"planted: keys nobody has, over the sibling's", planted(c_keys), true, {}, false, b_keys},
      {"planted: the sibling's own keys", planted(b_keys), true, {}, true, b_keys},
      {"A's record on A", stored, false, {}, true, a_keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.record_file.data()), static_cast<std::streamsize>(c.record_file.size()));
    }
    std::unique_ptr<sim::Machine> m = c.sibling_board ? std::make_unique<sim::Machine>(sibling)
                                                      : PoweredUpAgain(config, a);
    const std::vector<std::uint8_t> before = m->adapter(0).flash()->array();
    Args args = UpdateArgs(c.extra);
    const TwinRun r = RunTwin(*m, root, args);
    const std::vector<std::uint8_t>& now = m->adapter(0).flash()->array();
    if (c.applied) {
      EXPECT_NE(r.out.find("Restored 1024 bytes of the flash ROM at 01 00"), std::string::npos) << r.out;
      EXPECT_TRUE(std::equal(c.keys_after.begin() + 0x1FC00, c.keys_after.end(), now.begin() + 0x1FC00));
    } else {
      EXPECT_TRUE(now == before) << r.out << r.err;
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(RecordLeft(root).has_value()) << "the record stays";
    }
  }
}

}  // namespace
}  // namespace bbflash::twin
