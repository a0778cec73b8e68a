/*
 * Writes a file so that its name holds either what it held before or the whole new content. The
 * bytes go to a new temporary file in the same directory, which is flushed and then renamed onto
 * the name; the directory itself can then be flushed too. Every step goes through FileCalls, and
 * HostFileCalls makes the real calls, giving errors back as negative errno. A failure carries its
 * step and errno, and Describe turns it into a sentence.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace bbflash::common {
namespace {

// O_EXCL together with O_NOFOLLOW makes creation fail when anything is already at the name, a link
// included, so an existing file is never written through.
constexpr int NewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

std::string RandomSuffix() {
  static constexpr char Hex[] = "0123456789abcdef";
  std::random_device random;
  std::string s;
  // Eight hex digits, four bits taken from each random_device draw.
  for (int i = 0; i < 8; ++i) s += Hex[random() & 0xFu];
  return s;
}

// Errors may come as negative errno (the FileCalls convention) or as positive values; both end up
// as the positive errno.
WriteFailure Failure(WriteStep step, long err) { return {step, static_cast<int>(err < 0 ? -err : err)}; }

}  // namespace

int HostFileCalls::Open(const std::string& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags, mode);
  return fd < 0 ? -errno : fd;
}

long HostFileCalls::Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) {
  // Only EINTR is retried; a short write goes back as it is, and the caller's loop writes the
  // rest.
  for (;;) {
    const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -errno;
  }
}

int HostFileCalls::Fsync(int fd) { return ::fsync(fd) == 0 ? 0 : -errno; }

int HostFileCalls::Close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

int HostFileCalls::Rename(const std::string& from, const std::string& to, bool replace) {
  if (!replace) return RenameNoReplace(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

int HostFileCalls::Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }

int RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST when the target exists, in a single step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // A file system without the flag: look, then rename.
  struct stat st {};
  // This fallback checks and then renames in two steps, so a file created between them can still
  // be replaced.
  if (::lstat(to.c_str(), &st) == 0) return -EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

std::string Describe(const WriteFailure& f) {
  const char* what = "cannot be written";
  switch (f.step) {
    case WriteStep::Create: what = "cannot be created"; break;
    case WriteStep::Write: what = "cannot be written"; break;
    case WriteStep::Flush: what = "cannot be flushed to the disk"; break;
    case WriteStep::Taken: return "is already there, and is not replaced";
    case WriteStep::Rename: what = "cannot be put in place"; break;
    case WriteStep::FlushDir: what = "cannot have its directory flushed"; break;
  }
  return std::string(what) + ": " + std::strerror(f.error);
}

std::optional<WriteFailure> WriteNewFile(FileCalls& fs, const std::string& path, std::span<const std::uint8_t> bytes,
                                         unsigned mode) {
  const int fd = fs.Open(path, NewFileFlags, mode);
  if (fd < 0) return Failure(WriteStep::Create, fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = fs.Pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<std::int64_t>(done));
    // A return of 0 would make this loop run forever, so it is reported as a full disk (ENOSPC);
    // the partial file is removed either way.
    if (n <= 0) {
      (void)fs.Close(fd);
      (void)fs.Unlink(path);
      return Failure(WriteStep::Write, n < 0 ? n : ENOSPC);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync and close both run before either result is checked, so the descriptor is closed even
  // when fsync failed; the fsync error is the one reported.
  const int synced = fs.Fsync(fd);
  const int closed = fs.Close(fd);
  if (synced != 0 || closed != 0) {
    (void)fs.Unlink(path);
    return Failure(WriteStep::Flush, synced != 0 ? synced : closed);
  }
  return std::nullopt;
}

std::optional<WriteFailure> SyncDirectory(FileCalls& fs, const std::string& dir) {
  const int fd = fs.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Failure(WriteStep::FlushDir, fd);
  const int synced = fs.Fsync(fd);
  (void)fs.Close(fd);
  if (synced != 0) return Failure(WriteStep::FlushDir, synced);
  return std::nullopt;
}

std::optional<WriteFailure> WriteFileAtomically(FileCalls& fs, const AtomicWrite& w,
                                                std::span<const std::uint8_t> bytes) {
  // An empty directory means the current one. The temporary file goes in the target's directory,
  // so the rename stays within one file system.
  const std::string dir = w.dir.empty() ? std::string(".") : w.dir;
  const std::string path = dir + "/" + w.name;
  std::string tmp;
  std::optional<WriteFailure> made;
  if (!w.temporary.empty()) {
    tmp = dir + "/" + w.temporary;
    (void)fs.Unlink(tmp);  // a left-over, or anything planted there
    made = WriteNewFile(fs, tmp, bytes, w.mode);
  } else {
    // A name already taken is tried again under another.
    for (int attempt = 0; attempt < 8; ++attempt) {
      tmp = path + "." + RandomSuffix() + ".tmp";
      made = WriteNewFile(fs, tmp, bytes, w.mode);
      // Only EEXIST at creation tries another name; any other result, success included, ends the
      // loop, and after eight collisions the last failure is returned.
      if (!made || made->step != WriteStep::Create || made->error != EEXIST) break;
    }
  }
  if (made) return made;
  if (const int r = fs.Rename(tmp, path, w.replace); r != 0) {
    (void)fs.Unlink(tmp);
    // With replace off, a target that already exists is reported as Taken; in both cases the
    // temporary file is removed.
    return Failure(r == -EEXIST && !w.replace ? WriteStep::Taken : WriteStep::Rename, r);
  }
  // Flushing the directory makes the rename itself reach the disk.
  if (w.sync_dir) return SyncDirectory(fs, dir);
  return std::nullopt;
}

std::optional<WriteFailure> WriteFileAtomically(FileCalls& fs, const AtomicWrite& w, std::string_view text) {
  // The text's bytes are read in place as bytes, not copied.
  return WriteFileAtomically(fs, w, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace bbflash::common
