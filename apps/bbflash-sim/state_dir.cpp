#include "bbflash-sim/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "sim/display_adapter.h"
#include "sim/file_read.h"

namespace bbflash::simrun {
namespace {

std::string Error(int err) { return std::strerror(err); }

// Writes `bytes` to `file` through file.tmp and a rename: a run stopped while
// saving leaves the former file whole.
std::optional<std::string> WriteWhole(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return tmp.string() + ": cannot write: " + Error(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return tmp.string() + ": cannot write: " + Error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return file.string() + ": cannot write: " + Error(err);
  }
  return std::nullopt;
}

bool Exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path StateFile(const std::filesystem::path& dir, std::uint8_t bus, std::uint8_t device) {
  char name[32];
  std::snprintf(name, sizeof name, "adapter-%02x-%02x.bin", bus, device);
  return dir / name;
}

std::filesystem::path IndexStateFile(const std::filesystem::path& dir, std::size_t adapter) {
  return dir / ("adapter" + std::to_string(adapter) + ".bin");
}

std::optional<std::string> StateDirProblem(const std::filesystem::path& dir) {
  if (dir.empty()) return "the path is empty";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "is not a directory (--state names a directory)";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "cannot write in it: " + Error(errno);
    return std::nullopt;
  }
  if (::lstat(dir.c_str(), &st) == 0) return "is a dangling symbolic link";
  // Created when the state is saved: its parent must be there and writable.
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "cannot be created: no directory " + parent.string();
  }
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return "cannot be created: " + Error(errno);
  return std::nullopt;
}

std::optional<std::string> LoadState(sim::Machine& machine, const std::filesystem::path& dir,
                                     std::vector<std::string>* notes) {
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::DisplayAdapter& adapter = machine.adapter(i);
    sim::FlashPart* part = adapter.flash();
    if (part == nullptr) continue;
    std::filesystem::path file = StateFile(dir, adapter.config().bus, adapter.config().device);
    if (!Exists(file)) {
      file = IndexStateFile(dir, i);
      if (!Exists(file)) continue;
      if (notes != nullptr) {
        notes->push_back(file.string() + ": read for the adapter on bus " + std::to_string(adapter.config().bus) +
                         ", device " + std::to_string(adapter.config().device) + " (a state file of an earlier version)");
      }
    }
    sim::ReadResult read = sim::ReadRegularFile(file, part->array().size());
    if (read.problem) return file.string() + ": " + *read.problem;
    if (read.bytes.size() != part->array().size()) {
      return file.string() + ": " + std::to_string(read.bytes.size()) + " bytes, but the " +
             std::string(part->spec().name) + " of adapter " + std::to_string(i) + " holds " +
             std::to_string(part->array().size());
    }
    part->array() = std::move(read.bytes);
  }
  return std::nullopt;
}

std::optional<std::string> SaveState(sim::Machine& machine, const std::filesystem::path& dir,
                                     std::vector<std::string>* notes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return dir.string() + ": " + ec.message();
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::DisplayAdapter& adapter = machine.adapter(i);
    const sim::FlashPart* part = adapter.flash();
    if (part == nullptr) continue;
    const std::filesystem::path file = StateFile(dir, adapter.config().bus, adapter.config().device);
    const bool had_new = Exists(file);
    if (const auto err = WriteWhole(file, part->array())) return err;
    const std::filesystem::path old = IndexStateFile(dir, i);
    if (!had_new && Exists(old)) {
      ::unlink(old.c_str());
      if (notes != nullptr) {
        notes->push_back(old.string() + ": now " + file.string() +
                         " (state files are named by the adapter's bus and device)");
      }
    }
  }
  return std::nullopt;
}

}  // namespace bbflash::simrun
