/*
 * Keeps recovery records as NAME.rec files in one directory. Each file is a four-byte mark, an
 * eight-byte hash of this machine's /etc/machine-id, then the payload. Every read goes through
 * ReadChecked, which opens without following links and refuses anything that is not a small
 * regular file, owned by the effective uid, writable by its owner alone and marked for this
 * machine. WriteRecordFile refuses to replace a file that fails those checks, and writes through a
 * temporary file with the shared atomic writer over the Os seam. CheckRecordStore vets the
 * directory itself and reports stray or unusable files as notes.
 */
#include "platform/linux/record_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_file.h"
#include "hw/record_name.h"
#include "platform/linux/os_file_calls.h"

namespace bbflash::linuxport {
namespace {

constexpr const char* Suffix = ".rec";
constexpr const char* TmpSuffix = ".rec.tmp";
constexpr std::uint8_t Mark[4] = {'B', 'B', 'M', 'R'};
// 4 mark bytes plus the 8-byte machine hash make 12.
constexpr std::size_t HeaderSize = sizeof Mark + 8;
// A record holds at most the window, its fingerprints and the headers.
constexpr std::size_t MaxRecord = 0x30000 + HeaderSize;
// O_NOFOLLOW turns a symbolic link in the final component into ELOOP; O_NONBLOCK keeps opening a
// FIFO from blocking, so FileProblem can reject it.
constexpr unsigned OpenRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Only names of letters, digits and '-': a name can never leave the directory.
bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool SyncDir(Os& os, const std::string& dir) {
  // Fsyncing the directory itself makes an unlink in it durable; false when the directory cannot
  // be opened or synced.
  const int dfd = os.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const int synced = os.Fsync(dfd);
  (void)os.Close(dfd);
  return synced == 0;
}

std::string Mode(unsigned mode) {
  char text[8];
  // Only the permission bits, in octal: a mode of 0100644 prints "0644".
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Why the open file cannot be a record this store trusts; empty when it can.
std::string FileProblem(Os& os, int fd) {
  struct stat st {};
  // Fstat on the descriptor examines the very file that was opened, not whatever the path names
  // later.
  if (const int r = os.Fstat(fd, st); r != 0) return std::string("cannot be examined (") + std::strerror(-r) + ")";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a record file";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a record file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a record file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // The owner must match the effective uid of this process.
  if (st.st_uid != os.EffectiveUid()) {
    return "is owned by uid " + std::to_string(st.st_uid) + ", not by root: a record must be root's own";
  }
  // 022 is group and other write: 0644 passes, 0664 fails.
  if ((st.st_mode & 022) != 0) {
    return "is writable by group or others (mode " + Mode(st.st_mode) + "): a record must be writable by root alone";
  }
  if (static_cast<std::uint64_t>(st.st_size) > MaxRecord) {
    return "is " + std::to_string(st.st_size) + " bytes, more than a record can hold";
  }
  return {};
}

enum class Read { Ok, Missing, Unusable };

// Reads DIR/NAME.rec and checks it belongs to this store: `why` says why not.
Read ReadChecked(Os& os, const std::string& path, std::vector<std::uint8_t>& bytes, std::string* why) {
  // Only ENOENT gives Missing; every other open failure gives Unusable, with ELOOP meaning the
  // name is a symbolic link.
  const int fd = os.Open(path, static_cast<int>(OpenRead));
  if (fd == -ENOENT) return Read::Missing;
  if (fd < 0) {
    if (why != nullptr) *why = fd == -ELOOP ? "is a symbolic link, not a record file"
                                            : std::string("cannot be opened (") + std::strerror(-fd) + ")";
    return Read::Unusable;
  }
  std::string problem = FileProblem(os, fd);
  std::vector<std::uint8_t> read;
  if (problem.empty()) {
    // One byte more than the limit is requested, so a file that grew after the fstat is still
    // caught: reading MaxRecord+1 bytes means it is too large.
    read.resize(MaxRecord + 1);
    std::size_t done = 0;
    for (;;) {
      // Short reads resume at the count read so far; a read of 0 means end of file.
      const long n = os.Pread(fd, read.data() + done, read.size() - done, static_cast<std::int64_t>(done));
      if (n < 0) {
        problem = std::string("cannot be read (") + std::strerror(static_cast<int>(-n)) + ")";
        break;
      }
      done += static_cast<std::size_t>(n);
      if (n == 0 || done >= read.size()) break;
    }
    read.resize(done);
    if (problem.empty() && done > MaxRecord) problem = "is larger than a record can hold";
  }
  (void)os.Close(fd);
  if (problem.empty()) {
    const std::uint64_t machine = MachineHash(os);
    std::uint64_t theirs = 0;
    // A file shorter than 12 bytes counts as unmarked.
    bool marked = read.size() >= HeaderSize;
    for (std::size_t i = 0; marked && i < sizeof Mark; ++i) marked = read[i] == Mark[i];
    // The hash is read little-endian: byte 4 is its lowest byte and byte 11 its highest, matching
    // WriteRecordFile.
    for (std::size_t i = 0; marked && i < 8; ++i) theirs |= std::uint64_t{read[sizeof Mark + i]} << (8 * i);
    if (!marked) {
      problem = "is not a record file of this program";
    } else if (theirs != machine) {
      problem = "was written on another machine (its /etc/machine-id differs)";
    }
  }
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return Read::Unusable;
  }
  // Only the payload after the 12-byte header reaches the caller; bytes is untouched unless the
  // result is Ok.
  bytes.assign(read.begin() + static_cast<std::ptrdiff_t>(HeaderSize), read.end());
  return Read::Ok;
}

}  // namespace

// The machine a record belongs to: FNV-1a of /etc/machine-id (its first
// line); a machine without one shares the hash of nothing.
std::uint64_t MachineHash(Os& os) {
  // A missing file returns this starting value; the loop below stops at the first newline or after
  // 128 bytes, and a failed read (n < 0) adds nothing.
  std::uint64_t h = 14695981039346656037ull;
  const int fd = os.Open("/etc/machine-id", OpenRead);
  if (fd < 0) return h;
  char buf[128];
  const long n = os.Pread(fd, buf, sizeof buf, 0);
  (void)os.Close(fd);
  for (long i = 0; i < n && buf[i] != '\n'; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  return h;
}

std::string MachineName(Os& os) {
  char t[24];
  // 16 lower-case hexadecimal digits, zero-padded.
  std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(MachineHash(os)));
  return t;
}

bool WriteRecordFile(Os& os, const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  // With an empty dir, the path would become "/NAME.rec" at the root.
  if (dir.empty() || !SafeName(name)) return false;
  const std::string path = dir + "/" + name + Suffix;
  // A file under the name that is not a record of this store is never replaced.
  std::vector<std::uint8_t> old;
  // Missing is fine (a new record); only an existing file that fails the checks stops the write.
  if (ReadChecked(os, path, old, nullptr) == Read::Unusable) return false;
  std::vector<std::uint8_t> file(std::begin(Mark), std::end(Mark));
  const std::uint64_t machine = MachineHash(os);
  // The hash is stored low byte first, as ReadChecked expects.
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<std::uint8_t>(machine >> (8 * i)));
  file.insert(file.end(), bytes.begin(), bytes.end());
  // Through NAME.rec.tmp (a left-over of a write that did not finish is
  // removed first), replacing the record of the same name.
  OsFileCalls calls(os);
  common::AtomicWrite w;
  w.dir = dir;
  w.name = name + Suffix;
  w.temporary = name + TmpSuffix;
  w.replace = true;
  // True only when WriteFileAtomically returns zero.
  return !common::WriteFileAtomically(calls, w, file);
}

bool ReadRecordFile(Os& os, const std::string& dir, const std::string& name, std::vector<std::uint8_t>& bytes) {
  if (dir.empty() || !SafeName(name)) return false;
  return ReadChecked(os, dir + "/" + name + Suffix, bytes, nullptr) == Read::Ok;
}

bool RemoveRecordFile(Os& os, const std::string& dir, const std::string& name) {
  if (dir.empty() || !SafeName(name)) return false;
  // An already absent file counts as removed, but the directory is still synced and that result
  // decides.
  const int r = os.Unlink(dir + "/" + name + Suffix);
  if (r != 0 && r != -ENOENT) return false;
  return SyncDir(os, dir);
}

// Each candidate is read in full, and only names that parse as recovery record names and pass
// every ReadChecked test are listed; others are skipped without a word.
std::vector<std::string> RecordFileNames(Os& os, const std::string& dir) {
  std::vector<std::string> names;
  std::vector<std::string> files;
  if (dir.empty() || os.ListDir(dir, files) != 0) return names;
  const std::string suffix = Suffix;
  for (const std::string& f : files) {
    if (!f.ends_with(suffix)) continue;
    const std::string name = f.substr(0, f.size() - suffix.size());
    std::vector<std::uint8_t> bytes;
    if (SafeName(name) && hw::ParseRecoveryRecordName(name) &&
        ReadChecked(os, dir + "/" + f, bytes, nullptr) == Read::Ok) {
      names.push_back(name);
    }
  }
  return names;
}

RecordStoreCheck CheckRecordStore(Os& os, const std::string& dir) {
  RecordStoreCheck check;
  // O_NOFOLLOW refuses a symbolic link as the directory itself, and O_DIRECTORY refuses a
  // non-directory.
  const int dfd = os.Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dfd < 0) {
    check.refusal = "The backup directory " + dir + " cannot be opened as a directory (" + std::strerror(-dfd) +
                    "): it holds the recovery records and must be a directory owned by root.";
    return check;
  }
  struct stat st {};
  const int r = os.Fstat(dfd, st);
  (void)os.Close(dfd);
  // The same owner and write rules as for a record apply; a failed Fstat is refused as well.
  if (r != 0 || st.st_uid != os.EffectiveUid() || (st.st_mode & 022) != 0) {
    check.refusal = "The backup directory " + dir + " holds the recovery records, which can write the video BIOS: " +
                    "it must be owned by root and writable by no one else (it is owned by uid " +
                    std::to_string(st.st_uid) + ", mode " + Mode(st.st_mode) + "); fix it with chown root and chmod go-w.";
    return check;
  }
  std::vector<std::string> files;
  // A listing failure after the directory passed causes no refusal; the check comes back without
  // notes.
  if (os.ListDir(dir, files) != 0) return check;
  for (const std::string& f : files) {
    const std::string path = dir + "/" + f;
    // Leftover temporaries are removed here, and the note says whether that worked.
    if (f.ends_with(TmpSuffix)) {
      const bool gone = os.Unlink(path) == 0;
      check.notes.push_back("bbflash: " + path + ": a record write that never finished" +
                            (gone ? ", removed." : ", and it could not be removed."));
      continue;
    }
    const std::string stem = f.ends_with(Suffix) ? f.substr(0, f.size() - std::strlen(Suffix)) : f;
    // Only NAME.rec with a parsable name is read; other files that merely start like a record's
    // name get a note, and the rest get none.
    const bool canonical = f.ends_with(Suffix) && hw::ParseRecoveryRecordName(stem);
    if (!canonical) {
      if (hw::StartsLikeRecoveryRecordName(f)) {
        check.notes.push_back("bbflash: " + path + ": not a recovery record's name (bbflash-recovery-BB-DD.rec, " +
                              "lower-case hexadecimal): not used.");
      }
      continue;
    }
    std::vector<std::uint8_t> bytes;
    std::string why;
    // An unusable record is left in place, and WriteRecordFile also refuses to replace it.
    if (ReadChecked(os, path, bytes, &why) == Read::Unusable) {
      check.notes.push_back("bbflash: " + path + ": " + why + ": not used, and not replaced.");
    }
  }
  return check;
}

}  // namespace bbflash::linuxport
