#include "bbflash-sim/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bbflash::simrun {
namespace {

std::optional<std::string> KindProblem(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  return "is not a regular file";
}

}  // namespace

std::optional<std::string> OutputFileProblem(const std::filesystem::path& path) {
  if (path.empty()) return "the path is empty";
  if (path == "-") return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto kind = KindProblem(st.st_mode)) return kind;
    if (::access(path.c_str(), W_OK) != 0) return std::string("cannot be written: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::lstat(path.c_str(), &st) == 0) return "is a dangling symbolic link";
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "cannot be created: no directory " + parent.string();
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return std::string("cannot be created: ") + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> WriteOutputFile(const std::filesystem::path& path, std::string_view text) {
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return "standard output: cannot write";
    }
    return std::nullopt;
  }
  if (const auto problem = OutputFileProblem(path)) return path.string() + ": " + *problem;
  // O_NONBLOCK: a FIFO put there since the check is not waited on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return path.string() + ": cannot be written: " + std::strerror(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return path.string() + ": cannot be written: " + std::strerror(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return path.string() + ": cannot be written: " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace bbflash::simrun
