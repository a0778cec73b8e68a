// The backup before the first write: the files byte for byte, durable (each
// file and then its directory fsync'ed), refused in a RAM-backed directory
// unless named, no backup when a read or a write fails; and the whole ROM read
// through the updater's own access to a fake adapter.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bbflash/rom_backup.h"
#include "common/sha256.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "linux/rig.h"
#include "platform/linux/backup.h"
#include "platform/linux/record_store.h"
#include "support/machine_toml.h"

namespace bbflash::linuxtest {
namespace {

using linuxport::BackupDir;
using linuxport::Mode;
using linuxport::RomBackup;

constexpr std::uint64_t Tmpfs = 0x01021994;
constexpr std::uint64_t Ext4 = 0xEF53;
constexpr const char* Stem = "/var/lib/bbflash/bbflash-0000-01-00.0-20261212-210509";

std::vector<std::uint8_t> Rom(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  v[0] = 0x55;
  v[1] = 0xAA;
  return v;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RomBackup Sample() {
  RomBackup b;
  b.function = "0000:01:00.0";
  b.contents = Rom(0x20000);
  b.description = "function 0000:01:00.0\nvendor_id 0x5A56\ndevice_id 0x0501\nsize 131072\nsha256 " +
                  common::Sha256Hex(b.contents) + "\n";
  return b;
}

TEST(LinuxBackup, TheFilesHoldTheRomAndItsDescriptionByteForByteAndAreFlushedBeforeTheirDirectory) {
  FakeRoot root;
  RecordingOs os(root.path());
  os.fs_type = Ext4;
  const BackupDir dir;  // the default, /var/lib/bbflash
  ASSERT_EQ(linuxport::PrepareBackupDir(os, dir), std::nullopt);
  const RomBackup b = Sample();
  std::string path;
  ASSERT_EQ(linuxport::WriteBackup(os, dir, b, "20261212-210509", &path), std::nullopt);
  EXPECT_EQ(path, std::string(Stem) + ".rom");

  const std::string rom = FileText(root.At(path));
  EXPECT_EQ(std::vector<std::uint8_t>(rom.begin(), rom.end()), b.contents);
  EXPECT_EQ(FileText(root.At(std::string(Stem) + ".txt")), b.description);
  // Each file through a temporary name of its own, unpredictable, flushed and
  // renamed; then the directory.
  const std::string stem = std::string(Stem);
  const std::regex tmp_rom(stem + R"(\.rom\.[0-9a-f]{8}\.tmp)"), tmp_txt(stem + R"(\.txt\.[0-9a-f]{8}\.tmp)");
  ASSERT_EQ(os.fsyncs.size(), 3u);
  EXPECT_TRUE(std::regex_match(os.fsyncs[0], tmp_rom)) << os.fsyncs[0];
  EXPECT_TRUE(std::regex_match(os.fsyncs[1], tmp_txt)) << os.fsyncs[1];
  EXPECT_EQ(os.fsyncs[2], "/var/lib/bbflash");
  ASSERT_EQ(os.renames.size(), 2u);
  EXPECT_EQ(os.renames[0], os.fsyncs[0] + " -> " + stem + ".rom");
  EXPECT_EQ(os.renames[1], os.fsyncs[1] + " -> " + stem + ".txt");
  for (const OpenCall& o : os.opens) {
    if (o.path.ends_with(".tmp")) {
      EXPECT_EQ(o.flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW) << o.path;
    }
  }
}

// A link planted at any name the backup writes (the files, a guessed temporary
// name) is never followed, and its target stays as it was; the backup goes
// under the next free name.
TEST(LinuxBackup, APlantedLinkIsNeverFollowed) {
  RomBackup with_twin = Sample();
  with_twin.twin = [](const std::string& part) {
    return testing::MachineToml({}, {toml::table{{"contents", part}}});
  };
  with_twin.twin_contents = Rom(0x20000);
  for (const char* planted : {".rom", ".txt", "-part.bin", ".toml", ".rom.tmp", ".txt.tmp"}) {
    SCOPED_TRACE(planted);
    FakeRoot root;
    RecordingOs os(root.path());
    os.fs_type = Ext4;
    ASSERT_EQ(linuxport::PrepareBackupDir(os, BackupDir{}), std::nullopt);
    root.Write("/etc-passwd", "root:x:0:0\n");
    root.Symlink(root.At("/etc-passwd"), std::string(Stem) + planted);
    root.Symlink(root.At("/nowhere"), std::string(Stem) + planted + ".dangling");
    std::string path;
    ASSERT_EQ(linuxport::WriteBackup(os, BackupDir{}, with_twin, "20261212-210509", &path), std::nullopt);
    EXPECT_EQ(FileText(root.At("/etc-passwd")), "root:x:0:0\n");
    EXPECT_FALSE(std::filesystem::exists(root.At("/nowhere")));
    const std::string rom = FileText(root.At(path));
    EXPECT_EQ(std::vector<std::uint8_t>(rom.begin(), rom.end()), Sample().contents);
    // A link at one of the final names: the backup goes under STEM-2.
    const bool at_final = !std::string(planted).ends_with(".tmp");
    EXPECT_EQ(path, std::string(Stem) + (at_final ? "-2.rom" : ".rom"));
    EXPECT_TRUE(std::filesystem::is_symlink(root.At(std::string(Stem) + planted)));
  }
}

// The directory itself: only its owner (root, or whoever runs bbflash) may put
// names in it; a link or a directory others can write is refused.
TEST(LinuxBackup, ADirectoryOthersCanWriteOrThatIsALinkIsRefused) {
  struct Case {
    const char* what;
    unsigned mode;
    bool link;
    unsigned owner;  // as the fake root shows it; 0 is root
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"root's, 0755", 0755, false, 0, std::nullopt},
      {"root's, 0700", 0700, false, 0, std::nullopt},
      {"writable by its group", 0775, false, 0,
       "The backup directory /media/stick can be written by other users than its owner, who could plant links "
       "there: name one only root can write with --backup-dir."},
      {"writable by all, sticky", 01777, false, 0,
       "The backup directory /media/stick can be written by other users than its owner, who could plant links "
       "there: name one only root can write with --backup-dir."},
      {"a link to root's directory", 0755, true, 0,
       "The backup directory /media/stick is a symbolic link: name the directory it leads to with --backup-dir."},
      {"a user's", 0755, false, 1000,
       "The backup directory /media/stick belongs to user 1000, who could change the backups: name a directory of "
       "root's with --backup-dir (a stick mounted by root)."},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    RecordingOs os(root.path());
    os.fs_type = Ext4;
    root.MakeDir("/media/real");
    ASSERT_EQ(::chmod(root.At("/media/real").c_str(), c.mode), 0);
    // The fake tree is the test user's, which bbflash (run as root) sees as root's.
    if (c.owner != 0) {
      if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
      ASSERT_EQ(::chown(root.At("/media/real").c_str(), c.owner, 0), 0);
    }
    if (c.link) {
      root.Symlink(root.At("/media/real"), "/media/stick");
    } else {
      ASSERT_EQ(::rename(root.At("/media/real").c_str(), root.At("/media/stick").c_str()), 0);
    }

    EXPECT_EQ(linuxport::PrepareBackupDir(os, BackupDir{"/media/stick", true}), c.told) << c.what;
  }
}

TEST(LinuxBackup, AnEarlierBackupIsNeverReplaced) {
  FakeRoot root;
  RecordingOs os(root.path());
  os.fs_type = Ext4;
  ASSERT_EQ(linuxport::PrepareBackupDir(os, BackupDir{}), std::nullopt);
  RomBackup first = Sample();
  RomBackup second = Sample();
  second.contents[0x100] ^= 0xFF;  // a ROM a failed write left behind, backed up in the same second
  std::string p1, p2;
  ASSERT_EQ(linuxport::WriteBackup(os, BackupDir{}, first, "20261212-210509", &p1), std::nullopt);
  ASSERT_EQ(linuxport::WriteBackup(os, BackupDir{}, second, "20261212-210509", &p2), std::nullopt);
  EXPECT_EQ(p2, std::string(Stem) + "-2.rom");
  const std::string kept = FileText(root.At(p1));
  EXPECT_EQ(std::vector<std::uint8_t>(kept.begin(), kept.end()), first.contents);
  const std::string next = FileText(root.At(p2));
  EXPECT_EQ(std::vector<std::uint8_t>(next.begin(), next.end()), second.contents);
}

TEST(LinuxBackup, ARamBackedDirectoryIsRefusedUnlessNamed) {
  struct Case {
    const char* what;
    BackupDir dir;
    std::uint64_t fs;
    std::optional<std::string> told;
  };
  const std::vector<Case> cases = {
      {"default on tmpfs", BackupDir{}, Tmpfs,
       "The backup directory /var/lib/bbflash is held in memory (a live system's RAM disk), so the backup would be "
       "lost at the restart: name a directory on a disk or USB stick with --backup-dir."},
      {"default on overlay", BackupDir{}, 0x794c7630,
       "The backup directory /var/lib/bbflash is held in memory (a live system's RAM disk), so the backup would be "
       "lost at the restart: name a directory on a disk or USB stick with --backup-dir."},
      {"named on tmpfs", BackupDir{"/var/lib", true}, Tmpfs, std::nullopt},
      {"default on ext4", BackupDir{}, Ext4, std::nullopt},
      {"named but missing", BackupDir{"/media/stick/roms", true}, Ext4,
       "The backup directory /media/stick/roms does not exist: create it, or name another with --backup-dir."},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    RecordingOs os(root.path());
    os.fs_type = c.fs;
    EXPECT_EQ(linuxport::PrepareBackupDir(os, c.dir), c.told) << c.what;
  }
}

TEST(LinuxBackup, AFailedWriteOrFlushLeavesNoBackupAndSaysSo) {
  struct Case {
    Call call;
    int err;
    const char* told;
  };
  const Case cases[] = {
      {Call::Pwrite, ENOSPC,
       "The backup file /var/lib/bbflash/bbflash-0000-01-00.0-20261212-210509.rom could not be written (No "
       "space left on device)."},
      {Call::Fsync, EIO,
       "The backup file /var/lib/bbflash/bbflash-0000-01-00.0-20261212-210509.rom could not be flushed to its "
       "disk (Input/output error)."},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    RecordingOs os(root.path());
    os.fs_type = Ext4;
    os.Fail(c.call, ".rom.", c.err);  // the temporary file of the .rom
    ASSERT_EQ(linuxport::PrepareBackupDir(os, BackupDir{}), std::nullopt);
    EXPECT_EQ(linuxport::WriteBackup(os, BackupDir{}, Sample(), "20261212-210509", nullptr), c.told);
    std::vector<std::string> left;
    ASSERT_EQ(os.ListDir("/var/lib/bbflash", left), 0);
    EXPECT_TRUE(left.empty());
  }
}

// Changes the ROM under the reader after its first pass has read one byte.
class ChangingRom final : public hw::WindowObserver {
 public:
  explicit ChangingRom(std::vector<std::uint8_t>& rom) : rom_(rom) {}
  void WindowRead(std::uint32_t phys, unsigned, std::uint32_t) override {
    if (phys == 0x1234 && !changed_) {
      rom_[0x1234] ^= 0x40;
      changed_ = true;
    }
  }
  void WindowWrite(std::uint32_t, unsigned, std::uint32_t) override {}

 private:
  std::vector<std::uint8_t>& rom_;
  bool changed_ = false;
};

TEST(LinuxBackup, TwoReadsThatDifferGiveNoBackup) {
  std::vector<std::uint8_t> rom = Rom(0x2000);
  const hw::Window steady(hw::MmioAccess(rom.data()));
  EXPECT_EQ(linuxapp::ReadTwice(steady, rom.size(), nullptr), rom);
  ChangingRom changing(rom);
  const hw::Window flaky(hw::MmioAccess(rom.data(), &changing, 0));
  std::size_t at = 0;
  EXPECT_EQ(linuxapp::ReadTwice(flaky, rom.size(), &at), std::nullopt);
  EXPECT_EQ(at, 0x1234u);
}

// A parallel FamilyA adapter whose ROM BAR is 0 at start, so the updater moves
// the ROM onto the frame buffer's address; the ROM shows through resource0.
FakeFunction FamilyA(Rig& rig, const std::vector<std::uint8_t>& rom) {
  FakeFunction f = Fn(1);
  rig.root.Add(f);
  const std::string dir = "/sys/bus/pci/devices/" + f.name();
  rig.root.WriteBytes(dir + "/resource2", 0xE4, {0x00, 0x04, 0x40, 0x00});  // strap 4: parallel; flash present
  rig.root.WriteBytes(dir + "/resource0", 0, rom);
  rig.os.fs_type = Ext4;
  return f;
}

TEST(LinuxBackup, TheRomIsReadThroughTheUpdatersOwnAccessAndTheAdapterPutBack) {
  Rig rig;
  const auto rom = Rom(0x20000);
  const FakeFunction f = FamilyA(rig, rom);
  const auto config_before = rig.root.Config(f);
  auto& port = rig.Start(Mode::Update);
  StringConsole quiet;
  RunState rs(port, quiet);
  rs.config_text = config::BuiltinConfigText();
  ASSERT_TRUE(linuxapp::LoadTables(rs));
  ASSERT_EQ(linuxport::PrepareBackupDir(rig.os, BackupDir{}), std::nullopt);
  std::vector<std::string> lines;
  const auto refusal = linuxapp::BackUpAdapterRoms(rs, port, BackupDir{}, "20261212-210509",
                                                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(refusal, std::nullopt) << *refusal;
  const std::string saved = FileText(rig.root.At(std::string(Stem) + ".rom"));
  EXPECT_EQ(std::vector<std::uint8_t>(saved.begin(), saved.end()), rom);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "bbflash: the ROM of the adapter at 0000:01:00.0 (131072 bytes, SHA-256 " +
                          common::Sha256Hex(rom) + ") is backed up in " + Stem + ".rom.");
  // The fake tree's ROM is plain memory, no flash part: the backup says it has no part lines.
  EXPECT_EQ(lines[1].rfind("bbflash: the part of the adapter at 0000:01:00.0 could not be identified (", 0), 0u)
      << lines[1];
  // Its description: the function, its IDs and BARs as found, the size and
  // SHA-256, and no part lines, so a restore refuses it.
  const std::string described = FileText(rig.root.At(std::string(Stem) + ".txt"));
  EXPECT_EQ(described,
            "function 0000:01:00.0\nvendor_id 0x5A56\ndevice_id 0x0501\nrevision 0x00\nsubsystem 0x00014244\n"
            "bars 0xD0000000 0x0000C001 0xE0000000 0x00000000 0x00000000 0x00000000\nrom_bar 0x00000000\n"
            "size 131072\nsha256 " + common::Sha256Hex(rom) + "\n");
  std::string why;
  EXPECT_EQ(backup::ParseBackupDescription(described, &why), std::nullopt);
  EXPECT_NE(why.find("no part lines"), std::string::npos) << why;
  EXPECT_TRUE(port.adapters()[0].backed_up);
  EXPECT_EQ(rig.root.Config(f), config_before);  // SetupAccess closed: BAR 0 and the ROM BAR as found
  // Without a record store the part is not identified at all: the ROM was only read.
  EXPECT_NE(lines[1].find("its recovery record could not be made"), std::string::npos) << lines[1];
  EXPECT_EQ(rig.root.ReadBytes("/sys/bus/pci/devices/0000:01:00.0/resource0", 0, rom.size()), rom);
}

TEST(LinuxBackup, AnAdapterThatCannotBeBackedUpGetsNoWindowAndWithoutAdapterZerosNothingRuns) {
  for (const bool first_fails : {false, true}) {
    Rig rig;
    const auto rom = Rom(0x20000);
    FamilyA(rig, rom);
    // A second board whose ROM cannot be opened: it has no frame buffer to move the ROM onto.
    FakeFunction second = Fn(2);
    second.bar0_size = 0;
    second.bar2 = 0xE1000000;
    rig.root.Add(second);
    rig.root.WriteBytes("/sys/bus/pci/devices/0000:02:00.0/resource2", 0xE4, {0x00, 0x04, 0x40, 0x00});
    std::string iomem = "00100000-3fffffff : System RAM\nc0000000-febfffff : PCI Bus 0000:00\n"
                        "  d0000000-d0ffffff : 0000:01:00.0\n";
    // BAR 0 of the first board cannot be parked when RAM is where it would go.
    if (first_fails) iomem = "00100000-bfffffff : System RAM\n" + iomem.substr(iomem.find('\n') + 1);
    rig.root.Write("/proc/iomem", iomem);
    auto& port = rig.Start(Mode::Update);
    ASSERT_EQ(linuxport::PrepareBackupDir(rig.os, BackupDir{}), std::nullopt);
    StringConsole quiet;
    RunState rs(port, quiet);
    rs.config_text = config::BuiltinConfigText();
    ASSERT_TRUE(linuxapp::LoadTables(rs));
    std::vector<std::string> lines;
    const auto refusal = linuxapp::BackUpAdapterRoms(rs, port, BackupDir{}, "20261212-210509",
                                                     [&](std::string_view l) { lines.emplace_back(l); });
    if (first_fails) {
      EXPECT_EQ(refusal, "The ROM of the adapter at 0000:01:00.0 could not be opened for its backup (Rom mapping "
                         "error), so the run stops: nothing was written.");
      EXPECT_FALSE(port.adapters()[0].backed_up);
      continue;
    }
    ASSERT_EQ(refusal, std::nullopt);
    ASSERT_EQ(lines.size(), 3u);
    // Every ROM is read before any part is sent a command: the second board's
    // failure comes before the first board's backup lines.
    EXPECT_EQ(lines[0], "bbflash: the ROM of the adapter at 0000:02:00.0 could not be opened for its backup (Rom "
                        "mapping error), so nothing will be written to it.");
    EXPECT_TRUE(port.adapters()[0].backed_up);
    EXPECT_FALSE(port.adapters()[1].backed_up);
    EXPECT_FALSE(port.MapPhysical(0xE1000000).valid());
    EXPECT_EQ(rig.Last(), "bbflash: refused the mapping of 0xE1000000: no backup of the ROM of 0000:02:00.0 has "
                          "been written.");
  }
}


// The recovery-record store: a record is written through a temporary name,
// flushed, renamed, and its directory flushed; it reads back byte for byte; a
// removal flushes the directory; names that could leave the directory are
// refused.
// What --restore reads (the backup and its description): a regular file of
// at most the cap, named directly. A link is not followed, a FIFO or a device
// is not waited on or read, each refused with a phrase naming what it is.
TEST(LinuxBackup, AFileToReadIsARegularFileNamedDirectlyAndNoLargerThanItsCap) {
  FakeRoot root;
  RecordingOs os(root.path());
  root.Write("/b.rom", "ROM!");
  root.Symlink(root.At("/b.rom"), "/link.rom");
  root.MakeDir("/dir.rom");
  ASSERT_EQ(::mkfifo(root.At("/fifo.rom").c_str(), 0600), 0);
  const bool device = ::mknod(root.At("/null.rom").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  {
    std::ofstream big(root.At("/big.rom"), std::ios::binary);
    big << std::string(17, 'x');
  }
  struct Case {
    std::string path;
    std::string error;  // "" read
  };
  const Case cases[] = {
      {"/b.rom", ""},
      {"/link.rom", "/link.rom is a symbolic link, which bbflash does not follow: name the file it leads to"},
      {"/fifo.rom", "/fifo.rom is a FIFO"},
      {"/dir.rom", "/dir.rom is a directory"},
      {"/null.rom", "/null.rom is a device"},
      {"/big.rom", "/big.rom is larger than 16 bytes"},
      {"/none.rom", "/none.rom cannot be opened (No such file or directory)"},
  };
  for (const Case& c : cases) {
    if (c.path == "/null.rom" && !device) continue;  // making a device node needs root
    SCOPED_TRACE(c.path);
    std::vector<std::uint8_t> bytes;
    const auto error = linuxport::ReadWholeFile(os, c.path, 16, bytes);
    EXPECT_EQ(error.value_or(""), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'R', 'O', 'M', '!'}));
    }
  }
  // Nothing was read from a file it refused.
  for (const IoCall& call : os.io) EXPECT_EQ(call.path, "/b.rom") << "read " << call.path;
}

TEST(LinuxRecordStore, RecordsAreDurableAndReadBackAndGo) {
  FakeRoot root;
  RecordingOs os(root.path());
  os.fs_type = Ext4;
  const BackupDir dir;
  ASSERT_EQ(linuxport::PrepareBackupDir(os, dir), std::nullopt);
  const std::vector<std::uint8_t> bytes = Rom(0x400);
  ASSERT_TRUE(linuxport::WriteRecordFile(os, dir.path, "bbflash-recovery-01-00", bytes));
  const std::string file = dir.path + "/bbflash-recovery-01-00.rec";
  EXPECT_EQ(os.fsyncs, (std::vector<std::string>{file + ".tmp", dir.path}));
  EXPECT_EQ(os.renames, std::vector<std::string>{file + ".tmp -> " + file});

  std::vector<std::uint8_t> back;
  ASSERT_TRUE(linuxport::ReadRecordFile(os, dir.path, "bbflash-recovery-01-00", back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(linuxport::RecordFileNames(os, dir.path), std::vector<std::string>{"bbflash-recovery-01-00"});

  os.fsyncs.clear();
  EXPECT_TRUE(linuxport::RemoveRecordFile(os, dir.path, "bbflash-recovery-01-00"));
  EXPECT_EQ(os.fsyncs, std::vector<std::string>{dir.path});
  EXPECT_FALSE(linuxport::ReadRecordFile(os, dir.path, "bbflash-recovery-01-00", back));
  EXPECT_TRUE(linuxport::RecordFileNames(os, dir.path).empty());

  for (const char* bad : {"../etc/passwd", "a/b", "", "x.rec"}) {
    EXPECT_FALSE(linuxport::WriteRecordFile(os, dir.path, bad, bytes)) << bad;
  }
  EXPECT_FALSE(linuxport::WriteRecordFile(os, "", "bbflash-recovery-01-00", bytes)) << "no store";
}

// A failed flush leaves no record: the store never claims a record it does not have.
TEST(LinuxRecordStore, AFailedFlushLeavesNoRecord) {
  FakeRoot root;
  RecordingOs os(root.path());
  os.fs_type = Ext4;
  const BackupDir dir;
  ASSERT_EQ(linuxport::PrepareBackupDir(os, dir), std::nullopt);
  os.Fail(Call::Fsync, ".rec.tmp", -EIO);
  EXPECT_FALSE(linuxport::WriteRecordFile(os, dir.path, "bbflash-recovery-01-00", Rom(16)));
  EXPECT_TRUE(linuxport::RecordFileNames(os, dir.path).empty());
}

}  // namespace
}  // namespace bbflash::linuxtest
