// bbflash-sim --backup and --restore on each kind of board: the backup leaves
// the part as it was, a restore after an update brings it back byte for byte
// (the HDCP area and the bytes above the image included), and another
// board's backup is refused with the differences listed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "bbflash-sim/backup_run.h"
#include "bbflash-sim/runner.h"
#include "core/console.h"
#include "sim/display_adapter.h"
#include "sim/flash_part.h"
#include "sim/machine_file.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct BoardKind {
  const char* name;
  const char* toml;
  std::uint32_t size;
};

const BoardKind Kinds[] = {
    {"parallel page", "device_id = 0x0501\nstrap = 4\nflash = \"AT29C010A\"\n", 0x20000},
    {"parallel byte", "device_id = 0x0501\nstrap = 4\nflash = \"SST39SF010\"\n", 0x20000},
    {"permuted", "device_id = 0x0501\nstrap = 4\nflash = \"AT29C010A\"\nwiring = \"permuted\"\n", 0x20000},
    {"serial on an HDCP chip", "device_id = 0x0521\nstrap = 11\nflash = \"M25P10\"\n", 0x20000},
};

// Bytes no update writes: every value, and different in each 1 KB.
Bytes Pattern(std::uint32_t size, unsigned seed) {
  Bytes b(size);
  for (std::uint32_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 10) * 13 + seed) & 0xFF);
  return b;
}

sim::MachineConfig Board(const BoardKind& k, const Bytes& contents) {
  sim::MachineConfig c =
      testing::MachineFromToml(std::string("key_at_ms = 0\n[[adapter]]\nbus = 1\ndevice = 0\nsubsystem = 0x00014244\n") +
                               k.toml);
  c.adapters[0].contents = contents;
  return c;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("bbflash-backup-run-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

struct Told {
  int status = 0;
  std::string text;
};

Told BackupOrRestore(sim::Machine& m, const simrun::BackupRequest& r) {
  std::FILE* f = std::tmpfile();
  Told t;
  t.status = simrun::RunBackupOrRestore(m, r, f);
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.text.append(buf, n);
  std::fclose(f);
  return t;
}

std::string OnlyRom(const fs::path& dir, const std::string& function) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(function) != std::string::npos && n.ends_with(".rom")) return e.path().string();
  }
  return "";
}

TEST(BackupRestore, BackupUpdateRestoreBringsEveryBoardKindBackByteForByte) {
  for (const BoardKind& k : Kinds) {
    SCOPED_TRACE(k.name);
    const Bytes original = Pattern(k.size, 5);
    sim::Machine m(Board(k, original));
    TempDir dir;
    simrun::BackupRequest backup;
    backup.backup = true;
    backup.backup_dir = dir.path().string();
    const Told b = BackupOrRestore(m, backup);
    ASSERT_EQ(b.status, 0) << b.text;
    // The backup left the part as it was.
    EXPECT_EQ(m.adapter(0).flash()->array(), original);
    const std::string rom = OnlyRom(dir.path(), "01-00.0");
    ASSERT_FALSE(rom.empty()) << b.text;
    EXPECT_NE(b.text.find("is backed up in " + rom + ".\n"), std::string::npos) << b.text;

    // The update changes the part ...
    StringConsole console;
    const simrun::RunOutcome u = simrun::RunOnMachine(m, {"-f"}, testing::DemoPayload(), console);
    ASSERT_EQ(u.outcome, simrun::Outcome::Written) << console.text();
    ASSERT_NE(m.adapter(0).flash()->array(), original);

    // ... and the restore puts every byte back, the HDCP area and everything above the image included.
    sim::Machine after(m.config());  // a fresh run on the same board
    after.adapter(0).flash()->array() = m.adapter(0).flash()->array();
    simrun::BackupRequest restore;
    restore.restore = rom;
    const Told r = BackupOrRestore(after, restore);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(after.adapter(0).flash()->array(), original);
    EXPECT_NE(r.text.find("is back in the flash ROM of the adapter at 0000:01:00.0: 131072 of 131072 bytes verified."),
              std::string::npos)
        << r.text;
    EXPECT_TRUE(after.records().empty()) << "the restore's record went once the bytes were back";

    // Once more: nothing to write.
    const Told again = BackupOrRestore(after, restore);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.text.find("already holds the backup"), std::string::npos) << again.text;
  }
}

TEST(BackupRestore, AnotherBoardsBackupIsRefusedWithTheDifferencesUnlessTold) {
  const Bytes original = Pattern(0x20000, 9);
  sim::Machine page(Board(Kinds[0], original));
  TempDir dir;
  simrun::BackupRequest backup;
  backup.backup = true;
  backup.backup_dir = dir.path().string();
  ASSERT_EQ(BackupOrRestore(page, backup).status, 0);
  const std::string rom = OnlyRom(dir.path(), "01-00.0");

  // Another part, chip or kind of ROM: no option writes it, none is offered.
  // Another wiring: --other-board would write it, and is offered.
  struct Case {
    const BoardKind& kind;
    std::vector<std::string> lines;
    bool offers_other_board;
  };
  const Case cases[] = {
      {Kinds[1], {"bbflash-sim:   flash part: backup AT29C010A (0xD51F), board SST39SF010 (0xB5BF)\n"}, false},
      {Kinds[2], {"bbflash-sim:   window order: backup straight, board permuted\n"}, true},
      {Kinds[3],
       {"bbflash-sim:   device ID: backup 0x0501, board 0x0521\n", "bbflash-sim:   ROM kind: backup parallel, board serial\n",
        "bbflash-sim:   flash part: backup AT29C010A (0xD51F), board ST M25P10\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.name);
    const Bytes other = Pattern(0x20000, 3);
    sim::Machine m(Board(c.kind, other));
    simrun::BackupRequest restore;
    restore.restore = rom;
    const Told r = BackupOrRestore(m, restore);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.text.find("bbflash-sim: the backup " + rom + " is not of the board at 0000:01:00.0: nothing was "
                          "written.\n"),
              std::string::npos)
        << r.text;
    for (const std::string& l : c.lines) EXPECT_NE(r.text.find(l), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("--other-board") != std::string::npos, c.offers_other_board) << r.text;
    EXPECT_EQ(m.adapter(0).flash()->array(), other);
    EXPECT_EQ(m.adapter(0).flash()->counters().erases, 0u);
  }

  // A board of another part: --other-board does not write it either.
  sim::Machine byte(Board(Kinds[1], Pattern(0x20000, 3)));
  simrun::BackupRequest forced;
  forced.restore = rom;
  forced.other_board = true;
  const Told r = BackupOrRestore(byte, forced);
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_EQ(byte.adapter(0).flash()->array(), Pattern(0x20000, 3));
}

// The bytes Kinds[3] (a serial HDCP chip with a 128 KB part) never gets from an
// update: its HDCP area, the top 1 KB.
constexpr std::uint32_t SerialHdcpFrom = 0x1FC00;

// Board A's bytes with another board's keys.
Bytes OtherKeys(Bytes b) {
  for (std::uint32_t k = SerialHdcpFrom; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(b[k] * 5 + 0x33);
  return b;
}

// A board's own bytes decide which backup goes back, and how: its own backup
// goes back whole, also onto the board a failed update damaged; a sibling's
// (same model, other keys) is refused with the board left byte-identical,
// unless --other-board, which writes the image range and keeps the board's
// own keys; a blank board takes it after a line saying it cannot be shown to
// be its own. Whatever is written, the board's present contents are backed
// up first, so that the restore can be undone.
TEST(BackupRestore, ABoardsOwnBytesDecideWhichBackupGoesBackAndHow) {
  const Bytes a = Pattern(0x20000, 6);
  TempDir dir;
  {
    sim::Machine m(Board(Kinds[3], a));
    simrun::BackupRequest backup;
    backup.backup = true;
    backup.backup_dir = dir.path().string();
    ASSERT_EQ(BackupOrRestore(m, backup).status, 0);
  }
  const std::string rom = OnlyRom(dir.path(), "01-00.0");
  ASSERT_FALSE(rom.empty());
  Bytes damaged = a;  // a failed update: the image range rewritten, the HDCP area erased and partly back
  for (std::uint32_t k = 0; k < SerialHdcpFrom; ++k) damaged[k] = static_cast<std::uint8_t>(damaged[k] ^ 0x3C);
  std::fill(damaged.begin() + SerialHdcpFrom + 0x100, damaged.end(), std::uint8_t{0xFF});
  Bytes keys_kept = a;
  Bytes sibling = OtherKeys(a);  // with an older image, too
  for (std::uint32_t k = 0; k < 0x1000; ++k) sibling[k] = static_cast<std::uint8_t>(sibling[k] ^ 0x11);
  std::copy(sibling.begin() + SerialHdcpFrom, sibling.end(), keys_kept.begin() + SerialHdcpFrom);

  struct Case {
    const char* name;
    Bytes board;
    bool other_board;
    int status;
    Bytes after;  // what the board must hold
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"its own board, damaged by a failed update", damaged, false, 0, a, {"bytes verified."}},
      {"a sibling", sibling, false, 1, sibling,
       {"is not of the board at 0000:01:00.0: nothing was written.\n", "bbflash-sim:   HDCP area: ",
        " of 1024 bytes of the board could not have come from the backup's, first at 0x1FC00\n",
        "--other-board writes its image range all the same and keeps the board's own bytes"}},
      {"a sibling, --other-board", sibling, true, 0, keys_kept,
       {"bytes verified.", "keeps its own bytes (those the update never writes)"}},
      {"a blank board", Bytes(0x20000, 0xFF), false, 0, a,
       {"bbflash-sim: the board's HDCP area read erased, so the backup cannot be shown to be this board's"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir undo;
    sim::Machine m(Board(Kinds[3], c.board));
    simrun::BackupRequest restore;
    restore.restore = rom;
    restore.other_board = c.other_board;
    restore.backup_dir = undo.path().string();
    const Told r = BackupOrRestore(m, restore);
    EXPECT_EQ(r.status, c.status) << r.text;
    for (const std::string& l : c.lines) EXPECT_NE(r.text.find(l), std::string::npos) << r.text;
    EXPECT_EQ(m.adapter(0).flash()->array(), c.after);
    const std::string first = OnlyRom(undo.path(), "01-00.0");
    if (c.status != 0) {
      EXPECT_EQ(first, "") << "a refused restore backs up nothing";
      continue;
    }
    // The board as it was, backed up before the restore wrote a byte.
    ASSERT_FALSE(first.empty()) << r.text;
    EXPECT_NE(r.text.find("holds now is backed up in " + first + " (to undo the restore).\n"), std::string::npos)
        << r.text;
    std::string why;
    const auto before = simrun::ReadBackup(first, &why);
    ASSERT_TRUE(before.has_value()) << why;
    EXPECT_EQ(before->contents, c.board);
  }
}

TEST(BackupRestore, ADamagedOrChangedBackupIsNotWritten) {
  const Bytes original = Pattern(0x20000, 4);
  sim::Machine m(Board(Kinds[0], original));
  TempDir dir;
  simrun::BackupRequest backup;
  backup.backup = true;
  backup.backup_dir = dir.path().string();
  ASSERT_EQ(BackupOrRestore(m, backup).status, 0);
  const std::string rom = OnlyRom(dir.path(), "01-00.0");
  {
    std::fstream f(rom, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x100);
    f.put('\x5A');
  }
  sim::Machine target(Board(Kinds[0], Pattern(0x20000, 8)));
  simrun::BackupRequest restore;
  restore.restore = rom;
  restore.other_board = true;  // no option writes a damaged backup
  const Told r = BackupOrRestore(target, restore);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.text.find("its SHA-256 is not the one its description records"), std::string::npos) << r.text;
  EXPECT_EQ(target.adapter(0).flash()->array(), Pattern(0x20000, 8));
}

}  // namespace
}  // namespace bbflash

namespace bbflash {
namespace {

// The twin a backup writes loads in bbflash-sim, and the update rehearsed on it
// prints what the run on the board itself prints and leaves the same flash.
TEST(BackupRestore, TheTwinOfEachBoardKindRehearsesTheUpdateAsTheBoardRunsIt) {
  for (const BoardKind& k : Kinds) {
    SCOPED_TRACE(k.name);
    const Bytes original = Pattern(k.size, 11);
    TempDir dir;
    {
      sim::Machine m(Board(k, original));
      simrun::BackupRequest backup;
      backup.backup = true;
      backup.backup_dir = dir.path().string();
      const Told b = BackupOrRestore(m, backup);
      ASSERT_EQ(b.status, 0) << b.text;
      EXPECT_NE(b.text.find("its twin, to rehearse the update on: "), std::string::npos) << b.text;
    }
    const std::string rom = OnlyRom(dir.path(), "01-00.0");
    const simrun::BackupFiles files = simrun::BackupFilesOf(rom);
    sim::MachineConfig twin_config;
    ASSERT_NO_THROW(twin_config = sim::LoadMachineFile(files.twin));
    ASSERT_EQ(twin_config.adapters.size(), 1u);
    // The twin holds the part's own array, whatever the wiring.
    EXPECT_EQ(twin_config.adapters[0].contents, original);

    sim::Machine board(Board(k, original));
    sim::Machine twin(twin_config);
    StringConsole on_board, on_twin;
    const simrun::RunOutcome real = simrun::RunOnMachine(board, {}, testing::DemoPayload(), on_board);
    const simrun::RunOutcome rehearsed = simrun::RunOnMachine(twin, {}, testing::DemoPayload(), on_twin);
    EXPECT_EQ(on_twin.text(), on_board.text());
    EXPECT_EQ(rehearsed.outcome, real.outcome);
    EXPECT_EQ(real.outcome, simrun::Outcome::Written) << on_board.text();
    EXPECT_EQ(twin.adapter(0).flash()->array(), board.adapter(0).flash()->array());
  }
}

}  // namespace
}  // namespace bbflash

namespace bbflash {
namespace {

// A restore cut short by a power loss leaves its record, which holds the
// backup; the next run puts it back from the record before anything else.
TEST(BackupRestore, ARestoreCutShortIsFinishedFromItsRecordByTheNextRun) {
  for (const BoardKind& k : {Kinds[0], Kinds[3]}) {
    SCOPED_TRACE(k.name);
    const Bytes original = Pattern(k.size, 21);
    TempDir dir;
    sim::Machine m(Board(k, original));
    simrun::BackupRequest backup;
    backup.backup = true;
    backup.backup_dir = dir.path().string();
    ASSERT_EQ(BackupOrRestore(m, backup).status, 0);
    const std::string rom = OnlyRom(dir.path(), "01-00.0");
    // The board as an update left it: its image range changed, its own bytes
    // (above 64 KB; the HDCP area) its own.
    const std::uint32_t image_end = k.toml == Kinds[3].toml ? 0x1FC00 : 0x10000;
    Bytes other = original;
    const Bytes changed = Pattern(k.size, 22);
    std::copy(changed.begin(), changed.begin() + image_end, other.begin());

    // The restore, with the power going 3 s in (mid-write on both kinds).
    sim::MachineConfig cut = Board(k, original);
    cut.adapters[0].contents = other;
    cut.power_loss_at = 3000 * sim::Ms;
    sim::Machine first(cut);
    simrun::BackupRequest restore;
    restore.restore = rom;
    EXPECT_THROW((void)BackupOrRestore(first, restore), sim::PowerLost);
    first.adapter(0).LosePower();
    ASSERT_FALSE(first.records().empty()) << "no record was left";
    ASSERT_NE(first.adapter(0).flash()->array(), original);

    // Powered up again: the next restore finishes it from the record.
    // (A whole-window replay onto a part whose protection is on tries plain
    // page loads first and waits out each one: it takes minutes of virtual time.)
    sim::MachineConfig up = Board(k, original);
    up.max_virtual = 7200 * sim::Sec;
    sim::Machine again(up);
    again.adapter(0).flash()->array() = first.adapter(0).flash()->array();
    again.records() = first.records();
    const Told t = BackupOrRestore(again, restore);
    EXPECT_EQ(t.status, 0) << t.text;
    EXPECT_NE(t.text.find("left at risk by an interrupted run"), std::string::npos) << t.text;
    EXPECT_EQ(again.adapter(0).flash()->array(), original);
    EXPECT_TRUE(again.records().empty());
  }
}

}  // namespace
}  // namespace bbflash
