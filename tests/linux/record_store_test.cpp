// The record store's rules: only root's own records, made on this machine, in
// a directory no one else can write, under their one name; every other file
// under a record's name is reported before the run and never used or
// replaced, and none can make the run wait.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/fake_root.h"
#include "platform/linux/backup.h"
#include "platform/linux/record_store.h"

namespace bbflash::linuxtest {
namespace {

// Given to the fake os as the filesystem type, so the backup directory's filesystem reads as ext4.
constexpr std::uint64_t Ext4 = 0xEF53;
// Record files are this name plus ".rec". The last test shows that other spellings of it are not
// accepted.
const std::string Name = "bbflash-recovery-01-00";

// Fresh store for each test: a fake root with a machine id, a prepared backup directory, and that
// directory set to 0755. A CheckRecordStore on it has no refusal, as the first check of the next
// test expects.
struct Store {
  FakeRoot root;
  RecordingOs os{root.path()};
  linuxport::BackupDir dir;
  Store() {
    os.fs_type = Ext4;
    root.MakeDir("/etc");
    // Records written later are tied to this id. Rewriting the file afterwards makes them records
    // "made on another machine".
    root.Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(linuxport::PrepareBackupDir(os, dir), std::nullopt);
    ::chmod(root.At(dir.path).c_str(), 0755);
  }
  // Host path of a file in the backup directory, for the raw system calls the cases use to plant
  // files.
  [[nodiscard]] std::string File(const std::string& f) const { return root.At(dir.path + "/" + f); }
  // Only the notes of the check; the refusal is ignored.
  [[nodiscard]] std::vector<std::string> Notes() { return linuxport::CheckRecordStore(os, dir.path).notes; }
};

// Substring match, so a test can look for one phrase of a longer note.
bool Mentions(const std::vector<std::string>& notes, const std::string& part) {
  return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

TEST(LinuxRecordStore, ADirectoryOthersCanWriteIsRefusedWithItsRule) {
  Store s;
  EXPECT_EQ(linuxport::CheckRecordStore(s.os, s.dir.path).refusal, std::nullopt);
  // Group write, others write, and a world-writable directory with the sticky bit: the sticky bit
  // does not make the directory acceptable.
  for (const unsigned mode : {0775u, 0757u, 01777u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(s.root.At(s.dir.path).c_str(), mode), 0);
    const auto refusal = linuxport::CheckRecordStore(s.os, s.dir.path).refusal;
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("must be owned by root and writable by no one else"), std::string::npos) << *refusal;
    // One sentence here means no newline anywhere in the refusal.
    EXPECT_EQ(std::count(refusal->begin(), refusal->end(), '\n'), 0) << "one sentence";
  }
  ::chmod(s.root.At(s.dir.path).c_str(), 0755);
  ::unlink(s.root.At(s.dir.path + "/x").c_str());
  // rmdir needs an empty directory, so the directory is cleared first.
  ASSERT_EQ(::rmdir(s.root.At(s.dir.path).c_str()), 0);
  // The directory's place is taken by a link to /tmp. The check must refuse the link itself rather
  // than judge the directory it points to.
  s.root.Symlink("/tmp", s.dir.path);
  EXPECT_TRUE(linuxport::CheckRecordStore(s.os, s.dir.path).refusal.has_value()) << "a link is not followed";
}

// Each kind of file that may sit under a record's name: reported, not used,
// not replaced; none blocks (a FIFO with no writer would hang a blocking open).
TEST(LinuxRecordStore, AFileUnderARecordsNameThatIsNotRootsOwnRecordIsReportedNeverUsedOrReplaced) {
  struct Case {
    const char* name;
    void (*make)(Store& s);
    const char* note;
  };
  const Case cases[] = {
      {"a FIFO", [](Store& s) { ASSERT_EQ(::mkfifo(s.File(Name + ".rec").c_str(), 0600), 0); }, "is a FIFO"},
      {"a directory", [](Store& s) { ASSERT_EQ(::mkdir(s.File(Name + ".rec").c_str(), 0700), 0); }, "is a directory"},
      {"a link to a record", [](Store& s) {
         // A valid record under another name is the link's target. The link is still refused,
         // because links are not followed.
         ASSERT_TRUE(linuxport::WriteRecordFile(s.os, s.dir.path, "bbflash-recovery-02-00", {1, 2, 3}));
         ASSERT_EQ(::symlink("bbflash-recovery-02-00.rec", s.File(Name + ".rec").c_str()), 0);
       },
       "symbolic link"},
      {"writable by others", [](Store& s) {
         // A genuine record, made unacceptable only by its mode 0666.
         ASSERT_TRUE(linuxport::WriteRecordFile(s.os, s.dir.path, Name, {1, 2, 3}));
         ASSERT_EQ(::chmod(s.File(Name + ".rec").c_str(), 0666), 0);
       },
       "writable by group or others"},
      {"owned by another user", [](Store& s) {
         ASSERT_TRUE(linuxport::WriteRecordFile(s.os, s.dir.path, Name, {1, 2, 3}));
         ASSERT_EQ(::chown(s.File(Name + ".rec").c_str(), 1000, 1000), 0);
       },
       "not by root"},
      {"made on another machine", [](Store& s) {
         // The record carries the first machine id; changing /etc/machine-id afterwards makes it
         // foreign.
         ASSERT_TRUE(linuxport::WriteRecordFile(s.os, s.dir.path, Name, {1, 2, 3}));
         s.root.Write("/etc/machine-id", "ffffffffffffffffffffffffffffffff\n");
       },
       "another machine"},
      {"too large", [](Store& s) {
         // 0x40000 bytes of 'x' exceed what a record can hold, so size alone decides the note.
         s.root.Write(s.dir.path + "/" + Name + ".rec", std::string(0x40000, 'x'));
         ::chmod(s.File(Name + ".rec").c_str(), 0600);
       },
       "more than a record can hold"},
      {"a file of someone else's", [](Store& s) {
         s.root.Write(s.dir.path + "/" + Name + ".rec", "hello");
         ::chmod(s.File(Name + ".rec").c_str(), 0600);
       },
       "not a record file of this program"},
  };
  // Every case must give a note and stay out of reads, out of the name list, and out of writes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    c.make(s);
    const std::vector<std::string> notes = s.Notes();
    // A note starts with the file's name followed by ": ".
    EXPECT_TRUE(Mentions(notes, Name + ".rec: ")) << (notes.empty() ? "no note" : notes[0]);
    EXPECT_TRUE(Mentions(notes, c.note)) << (notes.empty() ? "no note" : notes[0]);
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(linuxport::ReadRecordFile(s.os, s.dir.path, Name, bytes));
    const auto names = linuxport::RecordFileNames(s.os, s.dir.path);
    EXPECT_EQ(std::count(names.begin(), names.end(), Name), 0);
    // lstat measures the planted file itself, even when it is a link or a FIFO, without following
    // or opening it.
    struct stat before {};
    ::lstat(s.File(Name + ".rec").c_str(), &before);
    EXPECT_FALSE(linuxport::WriteRecordFile(s.os, s.dir.path, Name, {9, 9})) << "never replaced";
    struct stat after {};
    ::lstat(s.File(Name + ".rec").c_str(), &after);
    // An unchanged inode shows the refused write did not rename or recreate anything over the
    // file.
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

// Four aliases and a left-over temporary each give a note. The real record and notes.txt give
// none, hence exactly five.
TEST(LinuxRecordStore, OtherSpellingsOfARecordsNameAndLeftOverTemporariesAreReported) {
  Store s;
  ASSERT_TRUE(linuxport::WriteRecordFile(s.os, s.dir.path, Name, {1, 2, 3}));
  // Other spellings of the same name: a space-padded field, a plus sign, upper case, and a hex
  // letter in the last field.
  for (const char* alias : {"bbflash-recovery- 1-00.rec", "bbflash-recovery-+1-00.rec", "BBFLASH-RECOVERY-01-00.rec",
                            "bbflash-recovery-01-0A.rec"}) {
    s.root.Write(s.dir.path + "/" + alias, "x");
  }
  // A left-over temporary is removed, not just reported.
  s.root.Write(s.dir.path + "/" + Name + ".rec.tmp", "half");
  s.root.Write(s.dir.path + "/notes.txt", "mine");
  const std::vector<std::string> notes = s.Notes();
  EXPECT_EQ(notes.size(), 5u);
  // The expected notes are matched without the "bbflash-" prefix, since Mentions finds substrings.
  for (const char* alias : {"recovery- 1-00.rec", "recovery-+1-00.rec", "RECOVERY-01-00.rec", "recovery-01-0A.rec"}) {
    EXPECT_TRUE(Mentions(notes, std::string(alias) + ": not a recovery record's name")) << alias;
  }
  EXPECT_TRUE(Mentions(notes, ".rec.tmp: a record write that never finished, removed.")) << notes.back();
  // A non-zero access result confirms the temporary is gone.
  EXPECT_NE(::access(s.File(Name + ".rec.tmp").c_str(), F_OK), 0);
  // The genuine record stays usable despite the strays beside it.
  EXPECT_EQ(linuxport::RecordFileNames(s.os, s.dir.path), std::vector<std::string>{Name}) << "the record is used";
}

}  // namespace
}  // namespace bbflash::linuxtest
