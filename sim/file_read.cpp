/*
 * Checks that a path names a readable regular file within a size cap, and reads such a file whole,
 * turning each failure into a short phrase such as "is a directory". InputFileProblem checks by
 * path without opening the file. ReadRegularFile opens first and checks the open descriptor, so
 * its answers apply to the bytes it reads. Whenever a problem is set, the bytes are empty.
 */
#include "sim/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bbflash::sim {
namespace {

// Names the kind of a file that is not regular, for the message.
std::string KindProblem(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

std::string TooLarge(std::size_t cap) { return "is larger than " + std::to_string(cap) + " bytes"; }

// Why open or stat failed, told apart from a link that leads nowhere.
std::string Missing(const std::filesystem::path& path, int err) {
  // open and stat follow links, so a link to a missing target fails with ENOENT. If lstat on the
  // link itself succeeds, that case is told apart.
  struct stat st {};
  if (err == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "is a dangling symbolic link";
  if (err == ENOENT) return "does not exist";
  return std::string("cannot be read: ") + std::strerror(err);
}

// Closes the descriptor on every return path, and only when it is non-negative; copying is deleted
// so the close happens once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> InputFileProblem(const std::filesystem::path& path, std::size_t cap) {
  if (path.empty()) return "the path is empty";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Missing(path, errno);
  if (!S_ISREG(st.st_mode)) return KindProblem(st.st_mode);
  // A file of exactly cap bytes passes.
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return TooLarge(cap);
  // access checks with the process's real user and group IDs.
  if (::access(path.c_str(), R_OK) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  return std::nullopt;
}

ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t cap) {
  ReadResult r;
  if (path.empty()) {
    r.problem = "the path is empty";
    return r;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    r.problem = Missing(path, errno);
    return r;
  }
  struct stat st {};
  // fstat on the open descriptor describes the file that was actually opened, even if the path
  // changed afterwards.
  if (::fstat(fd.get(), &st) != 0) {
    r.problem = std::string("cannot be read: ") + std::strerror(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.problem = KindProblem(st.st_mode);
    return r;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > cap) {
    r.problem = TooLarge(cap);
    return r;
  }
  // Read at most cap + 1 bytes: a file that grew since fstat is still caught.
  r.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    // The buffer starts one byte past the fstat size and doubles, up to cap + 1, whenever it
    // fills. With cap 100 and size 10 it grows 11, 22, 44, 88, 101. A file that grew to 50 bytes
    // ends at 50; one that grew to 200 stops at 101 and is refused.
    if (got == r.bytes.size()) {
      if (r.bytes.size() > cap) break;
      r.bytes.resize(std::min(cap + 1, r.bytes.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), r.bytes.data() + got, r.bytes.size() - got);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.problem = std::string("cannot be read: ") + std::strerror(errno);
      r.bytes.clear();
      return r;
    }
    // End of file. An empty file ends here on the first read, with got 0 and no problem.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) {
    r.problem = TooLarge(cap);
    r.bytes.clear();
    return r;
  }
  // Trims the buffer to the bytes actually read.
  r.bytes.resize(got);
  return r;
}

}  // namespace bbflash::sim
