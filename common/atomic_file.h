#pragma once
// The one way the programs save a file: the bytes go to a new file beside
// their place (created exclusively, no link followed), are flushed to the
// disk, and the file is renamed into place; then the directory is flushed so
// that the name lasts too. A reader, or a power cut at any instant, finds the
// old file or the whole new one under the name, never part of one.
//
// The writer makes its calls through FileCalls: HostFileCalls makes them on
// this process's own file system; the Linux platform hands in its Os seam
// (platform/linux/os_file_calls.h), so that its tests run the same writer on
// a fake tree and on the simulated PC.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bbflash::common {

// The file calls the writer makes. Each returns 0 (Pwrite: the count written)
// or the negative errno, as the kernel gives it.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int Open(const std::string& path, int flags, unsigned mode) = 0;
  virtual long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  // `replace` false: fails with -EEXIST when anything (a dangling link
  // included) is at `to`, and never replaces it.
  virtual int Rename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual int Unlink(const std::string& path) = 0;
};

// The calls of this process, on the paths as given.
class HostFileCalls final : public FileCalls {
 public:
  int Open(const std::string& path, int flags, unsigned mode) override;
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override;
  int Fsync(int fd) override;
  int Close(int fd) override;
  int Rename(const std::string& from, const std::string& to, bool replace) override;
  int Unlink(const std::string& path) override;
};

// rename(2) that never replaces: renameat2 with RENAME_NOREPLACE, or, on a
// file system that does not take the flag, a look (lstat) before a plain
// rename. 0 or the negative errno (-EEXIST when the name is taken).
[[nodiscard]] int RenameNoReplace(const std::string& from, const std::string& to);

// Which step of a write failed, and the errno it failed with.
enum class WriteStep {
  Create,    // the temporary file could not be made
  Write,     // its bytes could not all be written (a full disk: ENOSPC, EFBIG)
  Flush,     // fsync or close of the file failed
  Taken,     // something is already under the final name, which is not replaced
  Rename,    // rename failed otherwise
  FlushDir,  // the directory could not be opened or flushed
};

struct WriteFailure {
  WriteStep step = WriteStep::Create;
  int error = 0;  // a positive errno
};

// "cannot be created: Permission denied", ...: the step and the errno in words.
[[nodiscard]] std::string Describe(const WriteFailure& f);

struct AtomicWrite {
  std::string dir;   // the directory the file goes in ("." for the current one)
  std::string name;  // the file's name in it
  // The temporary file's name in `dir`: empty for NAME.XXXXXXXX.tmp (eight
  // random hexadecimal digits, a name no one can plant a link at ahead);
  // a fixed name is for a caller that cleans up its own left-overs: whatever
  // is there is removed first (unlink never follows a link).
  std::string temporary;
  // May the file replace what is under its name? A link there is replaced as
  // a name, never followed. When false, a name taken by anything fails the
  // write (Taken) and what is there stays.
  bool replace = false;
  unsigned mode = 0600;  // of a new file, less the umask
  // Flush the directory after the rename. A caller that writes several files
  // may flush it once at the end instead (SyncDirectory).
  bool sync_dir = true;
};

// Writes `bytes` as `w` says; nullopt once the file (and, with sync_dir, its
// name) is on the disk. On failure nothing was left under a temporary name,
// and the final name holds what it held before.
[[nodiscard]] std::optional<WriteFailure> WriteFileAtomically(FileCalls& fs, const AtomicWrite& w,
                                                              std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<WriteFailure> WriteFileAtomically(FileCalls& fs, const AtomicWrite& w,
                                                              std::string_view text);

// The first half alone, for a caller whose own journal does the renames: a new
// file at `path` (nothing may be there; no link followed) holding `bytes`,
// flushed. On failure it is removed.
[[nodiscard]] std::optional<WriteFailure> WriteNewFile(FileCalls& fs, const std::string& path,
                                                       std::span<const std::uint8_t> bytes, unsigned mode);

// fsync of the directory, so that the names made, renamed and removed in it last.
[[nodiscard]] std::optional<WriteFailure> SyncDirectory(FileCalls& fs, const std::string& dir);

}  // namespace bbflash::common
