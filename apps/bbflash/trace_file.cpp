#include "bbflash/trace_file.h"

#include <fcntl.h>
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

}  // namespace

std::optional<std::string> TraceFileProblem(const std::string& path) {
  if (path.empty()) return "the path is empty";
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
  if (auto problem = TraceFileProblem(path_)) return "--trace " + path_ + ": " + *problem + ".";
  struct stat st{};
  const bool is_new = ::lstat(path_.c_str(), &st) != 0;
  // O_NONBLOCK: a FIFO put there since the check is not waited on (and is refused below).
  const int fd = ::open(path_.c_str(),
                        O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (is_new ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return "--trace " + path_ + ": cannot be written (" + std::strerror(errno) + ").";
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
