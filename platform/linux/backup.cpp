/*
 * Checks a backup directory, reads input files under limits, and writes ROM backups and machine
 * files so that they survive a restart. PrepareBackupDir makes or examines the directory: it must
 * be a real directory, owned by root or the effective user, writable by no one else, and not held
 * in memory unless named. WriteBackup and WriteMachineFile first pick names that nothing occupies.
 * They write each file through WriteDurably (a temporary name, a flush, then a rename that never
 * replaces anything), and then flush the directory once. Failures come back as a finished
 * sentence, and nullopt means success.
 */
#include "platform/linux/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "backup/file_names.h"
#include "common/atomic_file.h"
#include "platform/linux/os_file_calls.h"

namespace bbflash::linuxport {
namespace {

// File-system type numbers, as a file-system query reports them, that IsRamBacked treats as not
// outliving a restart.
constexpr std::uint64_t TmpfsMagic = 0x01021994;
constexpr std::uint64_t RamfsMagic = 0x858458f6;
constexpr std::uint64_t OverlayfsMagic = 0x794c7630;
constexpr std::uint64_t SquashfsMagic = 0x73717368;

// Os calls report errors as negated errno values; the sign is dropped, so a positive errno gives
// the same text.
std::string Why(int err) { return std::strerror(err < 0 ? -err : err); }

// True when anything, a dangling link included, is at `path`.
bool NameTaken(Os& os, const std::string& path) {
  FileStatus st;
  // The last argument keeps Stat from following links, so a dangling link still counts as taken.
  // Any error other than ENOENT also counts as taken, which only makes the caller move on to
  // another name.
  return os.Stat(path, st, false) != -ENOENT;
}

// One file of the backup, under a temporary name no one could have planted a
// link at, flushed and renamed to `name`, never over anything already there
// (the caller chose a free name). The directory is flushed once the whole
// backup is written.
std::optional<std::string> WriteDurably(Os& os, const std::string& dir, const std::string& name,
                                        std::span<const std::uint8_t> bytes) {
  OsFileCalls calls(os);
  common::AtomicWrite w;
  w.dir = dir;
  w.name = name;
  // The directory is flushed once by the caller after every file is written, not once per file.
  w.sync_dir = false;
  const auto failed = common::WriteFileAtomically(calls, w, bytes);
  if (!failed) return std::nullopt;
  const std::string file = "The backup file " + dir + "/" + name;
  const std::string why = " (" + Why(failed->error) + ")";
  switch (failed->step) {
    case common::WriteStep::Create: return file + " could not be created" + why;
    case common::WriteStep::Write: return file + " could not be written" + why;
    case common::WriteStep::Flush: return file + " could not be flushed to its disk" + why;
    case common::WriteStep::Taken: return file + " appeared while it was written; nothing was replaced";
    case common::WriteStep::Rename: return file + " could not be put in place" + why;
    // FlushDir cannot come back with sync_dir off; it breaks out to the generic flush message
    // below, as does any step not listed.
    case common::WriteStep::FlushDir: break;
  }
  return file + " could not be flushed to its disk" + why;
}

}  // namespace

bool IsRamBacked(std::uint64_t fs_type) {
  return fs_type == TmpfsMagic || fs_type == RamfsMagic || fs_type == OverlayfsMagic || fs_type == SquashfsMagic;
}

std::optional<std::string> PrepareBackupDir(Os& os, const BackupDir& dir) {
  // A directory named by the user must already exist. The default one is made owner-only; EEXIST
  // (made meanwhile) is accepted, since the checks below run on whatever is there.
  if (os.Exists(dir.path) != 0) {
    if (dir.named) return "The backup directory " + dir.path + " does not exist: create it, or name another with --backup-dir.";
    if (const int r = os.Mkdir(dir.path, 0700); r != 0 && r != -EEXIST) {
      return "The backup directory " + dir.path + " could not be made (" + Why(r) + "): name one with --backup-dir.";
    }
  }
  // Only its owner may put names in it, and the owner is root (or whoever runs
  // bbflash): no one else can plant a link where a backup will be written, or
  // change a backup afterwards.
  FileStatus st;
  // Stat without following links, so a link at the path is seen as a link and refused rather than
  // judged by its target.
  if (const int r = os.Stat(dir.path, st, false); r != 0) {
    return "The backup directory " + dir.path + " cannot be examined (" + Why(r) + "): name another with --backup-dir.";
  }
  if (S_ISLNK(st.mode)) {
    return "The backup directory " + dir.path + " is a symbolic link: name the directory it leads to with --backup-dir.";
  }
  if (!S_ISDIR(st.mode)) return "The backup directory " + dir.path + " is not a directory: name one with --backup-dir.";
  // Owner check: for example, a directory owned by uid 1000 while bbflash runs as root is refused.
  if (st.uid != 0 && st.uid != os.EffectiveUid()) {
    return "The backup directory " + dir.path + " belongs to user " + std::to_string(st.uid) +
           ", who could change the backups: name a directory of root's with --backup-dir (a stick mounted by root).";
  }
  if ((st.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "The backup directory " + dir.path + " can be written by other users than its owner, who could plant "
           "links there: name one only root can write with --backup-dir.";
  }
  std::uint64_t type = 0;
  if (const int r = os.FileSystemType(dir.path, type); r != 0) {
    return "The backup directory " + dir.path + " cannot be examined (" + Why(r) + "): name another with --backup-dir.";
  }
  // A RAM-backed directory is refused only when it was chosen by default; a named one is accepted
  // as the user's choice.
  if (IsRamBacked(type) && !dir.named) {
    return "The backup directory " + dir.path + " is held in memory (a live system's RAM disk), so the backup " +
           "would be lost at the restart: name a directory on a disk or USB stick with --backup-dir.";
  }
  return std::nullopt;
}

std::optional<std::string> ReadWholeFile(Os& os, const std::string& path, std::size_t cap,
                                         std::vector<std::uint8_t>& bytes) {
  // Never through a link, never waiting on a FIFO or a device: what is read
  // is a regular file of at most `cap` bytes, or nothing.
  const int fd = os.Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd == -ELOOP) return path + " is a symbolic link, which bbflash does not follow: name the file it leads to";
  if (fd < 0) return path + " cannot be opened (" + Why(fd) + ")";
  struct stat st{};
  const int examined = os.Fstat(fd, st);
  // The first matching kind wins: a character or block device gives "is a device", a socket gives
  // "is not a regular file". A failed Fstat leaves kind null and reports the error instead.
  const char* kind = examined != 0             ? nullptr
                     : S_ISFIFO(st.st_mode)    ? "is a FIFO"
                     : S_ISDIR(st.st_mode)     ? "is a directory"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "is a device"
                     : !S_ISREG(st.st_mode)    ? "is not a regular file"
                                               : nullptr;
  if (examined != 0 || kind != nullptr) {
    (void)os.Close(fd);
    return path + " " + (kind != nullptr ? std::string(kind) : "cannot be examined (" + Why(examined) + ")");
  }
  // The size is checked up front, and again while reading, since the file may grow between the
  // two.
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    (void)os.Close(fd);
    return path + " is larger than " + std::to_string(cap) + " bytes";
  }
  bytes.clear();
  std::uint8_t buf[65536];
  for (;;) {
    // Each read starts at the offset of the bytes held so far. For example, a 100000-byte file
    // comes in as 65536, then 34464, then 0 bytes, which ends the loop.
    const long n = os.Pread(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes.size()));
    if (n < 0) {
      (void)os.Close(fd);
      return path + " cannot be read (" + Why(static_cast<int>(n)) + ")";
    }
    if (n == 0) break;
    // The cap is checked before appending, so bytes never exceeds cap. On an error it may still
    // hold part of the file.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) {
      (void)os.Close(fd);
      return path + " is larger than " + std::to_string(cap) + " bytes";
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  (void)os.Close(fd);
  return std::nullopt;
}

std::optional<std::string> WriteBackup(Os& os, const BackupDir& dir, const RomBackup& backup,
                                       const std::string& stamp, std::string* rom_path) {
  // A backup already there (a run in the same second) is never replaced.
  const std::string stem = backup::FreeStem(backup::BackupStem(backup.function, stamp), [&](const std::string& s) {
    for (const char* ext : {".rom", ".txt", "-part.bin", ".toml"}) {
      if (NameTaken(os, dir.path + "/" + s + ext)) return true;
    }
    return false;
  });
  // Files go out in order: .rom, .txt, then the part file and machine file only when a twin is
  // given. The first failure returns and leaves the earlier files in place.
  if (auto e = WriteDurably(os, dir.path, stem + ".rom", backup.contents)) return *e + ".";
  const std::string& text = backup.description;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto e = WriteDurably(os, dir.path, stem + ".txt", bytes)) return *e + ".";
  if (backup.twin) {
    if (auto e = WriteDurably(os, dir.path, stem + "-part.bin", backup.twin_contents)) return *e + ".";
    // The twin callback gets the part file's name so the machine text can refer to it.
    const std::string machine = backup.twin(stem + "-part.bin");
    const std::span<const std::uint8_t> twin(reinterpret_cast<const std::uint8_t*>(machine.data()), machine.size());
    if (auto e = WriteDurably(os, dir.path, stem + ".toml", twin)) return *e + ".";
  }
  // Flushing the directory makes the renames themselves durable; until then a restart could lose
  // the new names.
  const int dfd = os.Open(dir.path, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return "The backup directory " + dir.path + " could not be opened to flush it (" + Why(dfd) + ").";
  const int synced = os.Fsync(dfd);
  (void)os.Close(dfd);
  if (synced != 0) return "The backup directory " + dir.path + " could not be flushed to its disk (" + Why(synced) + ").";
  // rom_path is optional and is set only on full success.
  if (rom_path != nullptr) *rom_path = dir.path + "/" + stem + ".rom";
  return std::nullopt;
}

std::optional<std::string> WriteMachineFile(Os& os, const BackupDir& dir, const std::string& stem,
                                           const std::string& text, std::string* path) {
  std::string name = stem + ".toml";
  // Tries stem.toml, then stem-2.toml, stem-3.toml and so on until a name is free.
  for (int n = 2; NameTaken(os, dir.path + "/" + name); ++n) name = stem + "-" + std::to_string(n) + ".toml";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto e = WriteDurably(os, dir.path, name, bytes)) return *e + ".";
  const int dfd = os.Open(dir.path, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return "The backup directory " + dir.path + " could not be opened to flush it (" + Why(dfd) + ").";
  const int synced = os.Fsync(dfd);
  (void)os.Close(dfd);
  if (synced != 0) return "The backup directory " + dir.path + " could not be flushed to its disk (" + Why(synced) + ").";
  *path = dir.path + "/" + name;
  return std::nullopt;
}

}  // namespace bbflash::linuxport
