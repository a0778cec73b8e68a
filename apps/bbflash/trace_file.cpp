#include "bbflash/trace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bbflash::linuxapp {
namespace {

// Room for the lines of the longest stretch between two points where the
// platform lets them out (a page load with its pauses), many times over.
constexpr std::size_t HeldBytes = 4u << 20;

std::optional<std::string> KindProblem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_nlink > 1) return "has other names (hard links)";
  return std::nullopt;
}

// The directories of `path` one by one, never through a link: the last
// component opened in the directory that holds it with `flags` (O_NOFOLLOW
// added). A descriptor, or -errno; *link names a directory component that is a
// link (-ELOOP then).
int OpenWithoutLinks(const std::string& path, int flags, unsigned mode, std::string* link) {
  int dir = ::open(path.starts_with("/") ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -errno;
  std::size_t at = 0;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    const std::size_t end = path.find('/', at);
    const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool last = end == std::string::npos;
    if (!last && path.find_first_not_of('/', end) == std::string::npos) last = true;  // "dir/" ends here
    if (last) {
      const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      const int err = errno;
      ::close(dir);
      return fd >= 0 ? fd : -err;
    }
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st{};
      const bool is_link = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(dir);
      if (is_link) {
        *link = path.substr(0, end);
        return -ELOOP;
      }
      return -err;
    }
    ::close(dir);
    dir = next;
    at = end;
  }
}

// A directory on the way to `path` that is a symbolic link, or "".
std::string LinkOnTheWay(const std::string& path) {
  for (std::size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    struct stat st{};
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return prefix;
  }
  return "";
}

}  // namespace

std::optional<std::string> TraceFileProblem(const std::string& path) {
  if (path.empty()) return "the path is empty";
  if (const std::string link = LinkOnTheWay(path); !link.empty()) {
    return "the directory " + link + " on its path is a symbolic link, which bbflash does not follow";
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return KindProblem(st);
  if (errno != ENOENT) return std::string("cannot be examined (") + std::strerror(errno) + ")";
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string(".")
                             : slash == 0                ? std::string("/")
                                                         : path.substr(0, slash);
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "cannot be created: no directory " + parent;
  return std::nullopt;
}

DeferredTrace::~DeferredTrace() {
  out_.reset();
  if (file_ != nullptr) std::fclose(file_);
}

std::optional<std::string> DeferredTrace::Open() {
  // Checked by TraceFileProblem before the run; what changed since is caught
  // by the walk and the checks of the open file below.
  struct stat st{};
  const bool is_new = ::lstat(path_.c_str(), &st) != 0;
  // O_NONBLOCK: a FIFO put there since the check is not waited on (and is refused below).
  std::string link;
  const int fd = OpenWithoutLinks(path_, O_WRONLY | O_NOCTTY | O_NONBLOCK | (is_new ? O_CREAT | O_EXCL : 0), 0600, &link);
  if (fd < 0 && !link.empty()) {
    return "--trace " + path_ + ": the directory " + link + " on its path is a symbolic link, which bbflash does not follow.";
  }
  if (fd < 0) return "--trace " + path_ + ": cannot be written (" + std::strerror(-fd) + ").";
  // Nothing of it is cut before this run alone holds it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return "--trace " + path_ + ": another bbflash is writing its trace there.";
    return "--trace " + path_ + ": cannot be locked (" + std::strerror(err) + ").";
  }
  if (::fstat(fd, &st) != 0 || KindProblem(st) || ::ftruncate(fd, 0) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const std::string why = KindProblem(st).value_or(std::strerror(errno));
    ::close(fd);
    return "--trace " + path_ + ": " + why + ".";
  }
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    ::close(fd);
    return "--trace " + path_ + ": cannot be written (" + std::strerror(errno) + ").";
  }
  std::setvbuf(file_, nullptr, _IONBF, 0);  // the trace's own buffer decides when a write happens
  out_ = std::make_unique<common::FileTrace>(file_, HeldBytes);
  const std::string& text = held_.text();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    failed_ = true;
    return "--trace " + path_ + ": cannot be written (" + std::strerror(errno) + ").";
  }
  held_ = common::StringTrace();
  return std::nullopt;
}

void DeferredTrace::Line(common::Nanos time, std::string_view op, std::string_view target, std::string_view width,
                         std::string_view value) {
  if (out_) {
    out_->Line(time, op, target, width, value);
  } else {
    held_.Line(time, op, target, width, value);
  }
}

void DeferredTrace::Access(common::Nanos time, std::string_view op, std::string_view space, std::uint32_t address,
                           unsigned width, std::uint32_t value) {
  if (out_) {
    out_->Access(time, op, space, address, width, value);
  } else {
    held_.Access(time, op, space, address, width, value);
  }
}

void DeferredTrace::Persist() {
  if (out_) out_->Persist();
}

std::optional<std::string> DeferredTrace::Close() {
  if (file_ == nullptr) return std::nullopt;
  out_.reset();  // its last lines go out
  bool failed = failed_ || std::ferror(file_) != 0;
  errno = 0;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) failed = true;
  if (!failed) return std::nullopt;
  return "--trace " + path_ + ": the trace could not be written whole" +
         (closed != 0 && errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string()) + ".";
}

}  // namespace bbflash::linuxapp
