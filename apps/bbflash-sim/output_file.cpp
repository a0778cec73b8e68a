/*
 * Checks and writes bbflash-sim's output files. OutputFileProblem decides from stat, lstat, statfs
 * and access whether a path can be written. OutputClash and SameOutput compare paths by device and
 * inode, so an output never lands on an input, inside a kept directory or on another output.
 * WriteOutputFile runs OutputFileProblem again and then hands the text to
 * common::WriteFileAtomically. The path "-" is standard output throughout and passes every check.
 */
#include "bbflash-sim/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_file.h"

namespace bbflash::simrun {
namespace {

// Maps a stat mode to a complaint, and only a regular file passes. Callers use stat, which follows
// links, so a link to a socket falls into the last case.
std::optional<std::string> KindProblem(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  return "is not a regular file";
}

// The kernel's own files: writing one is never what an output means.
bool KernelFileSystem(const std::filesystem::path& path) {
  // A path statfs cannot examine counts as not a kernel file, leaving that failure to the other
  // checks. The type is compared only against the four named constants.
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  constexpr long Proc = 0x9fa0;
  constexpr long Sys = 0x62656572;
  constexpr long Debug = 0x64626720;
  constexpr long Security = 0x73636673;
  const long type = static_cast<long>(fs.f_type);
  return type == Proc || type == Sys || type == Debug || type == Security;
}

}  // namespace

// The input check runs only when the output already exists, since a file not yet made cannot share
// an inode with an input. Inputs with an empty path are skipped.
std::optional<std::string> OutputClash(const std::filesystem::path& path, const std::vector<NamedInput>& inputs,
                                       const std::vector<NamedInput>& kept_dirs) {
  if (path == "-") return std::nullopt;
  struct stat out {};
  if (::stat(path.c_str(), &out) == 0) {
    for (const NamedInput& in : inputs) {
      struct stat st {};
      if (!in.path.empty() && ::stat(in.path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
        return "is " + in.what + " (" + in.path.string() + "): an output never overwrites an input";
      }
    }
  }
  // The parent of a bare name such as result.json is the current directory. The parent, not the
  // file, is matched against each kept directory and its records subdirectory, so a file not yet
  // created there is caught too. A parent stat cannot read gives no clash.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0) return std::nullopt;
  for (const NamedInput& d : kept_dirs) {
    for (const std::filesystem::path& sub : {d.path, d.path / "records"}) {
      struct stat st {};
      if (::stat(sub.c_str(), &st) == 0 && st.st_dev == pst.st_dev && st.st_ino == pst.st_ino) {
        return "lies in " + d.what + " (" + d.path.string() + "), whose files the run keeps";
      }
    }
  }
  return std::nullopt;
}

bool SameOutput(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == "-" || b == "-") return false;
  struct stat sa {};
  struct stat sb {};
  // When both paths exist, identity is device and inode, so a link and its target match.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea;
  std::error_code eb;
  const std::filesystem::path na = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
  const std::filesystem::path nb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
  // If canonicalising either path fails, the absolute paths are compared lexically after
  // normalising, so out/../r.json and r.json still match.
  if (ea || eb) return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
  return na == nb;
}

std::optional<std::string> OutputFileProblem(const std::filesystem::path& path) {
  if (path.empty()) return "the path is empty";
  if (path == "-") return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto kind = KindProblem(st.st_mode)) return kind;
    if (KernelFileSystem(path)) return "is a file of the kernel's, not one to write a result in";
    if (::access(path.c_str(), W_OK) != 0) return std::string("cannot be written: ") + std::strerror(errno);
    // It is replaced by a new file made beside it.
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    // Replacement makes a new file beside the target, so the directory needs write and search
    // permission as well as the file.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return std::string("cannot be replaced: ") + parent.string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  // stat failed but lstat succeeded, which means a link whose target is missing.
  if (::lstat(path.c_str(), &st) == 0) return "is a dangling symbolic link";
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "cannot be created: no directory " + parent.string();
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return std::string("cannot be created: ") + std::strerror(errno);
  if (KernelFileSystem(parent)) return "would be a file of the kernel's, not one to write a result in";
  return std::nullopt;
}

std::optional<std::string> WriteOutputFile(const std::filesystem::path& path, std::string_view text, bool replace) {
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return "standard output: cannot write";
    }
    return std::nullopt;
  }
  // Checked again just before writing, since the file system may have changed after any earlier
  // check.
  if (const auto problem = OutputFileProblem(path)) return path.string() + ": " + *problem;
  // A new file beside it, flushed and renamed over it: a reader never sees
  // half a file, and a link at the path is replaced, never written through.
  common::HostFileCalls calls;
  const std::filesystem::path parent = path.parent_path();
  common::AtomicWrite w;
  w.dir = parent.empty() ? std::string(".") : parent.string();
  w.name = path.filename().string();
  w.replace = replace;
  w.mode = 0644;
  if (const auto failed = common::WriteFileAtomically(calls, w, text)) {
    return path.string() + ": " + common::Describe(*failed);
  }
  return std::nullopt;
}

}  // namespace bbflash::simrun
