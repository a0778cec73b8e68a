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

std::filesystem::path ProtectionFile(const std::filesystem::path& dir, std::uint8_t bus, std::uint8_t device) {
  char name[40];
  std::snprintf(name, sizeof name, "adapter-%02x-%02x.protection", bus, device);
  return dir / name;
}

std::filesystem::path RecordsDir(const std::filesystem::path& dir) { return dir / "records"; }

namespace {

constexpr const char* RecordSuffix = ".rec";
constexpr std::size_t MaxRecordBytes = 1 << 20;

std::optional<std::string> LoadRecords(sim::Machine& machine, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path records = RecordsDir(dir);
  if (!std::filesystem::is_directory(records, ec)) return std::nullopt;
  for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
    if (e.path().extension() != RecordSuffix) continue;
    sim::ReadResult read = sim::ReadRegularFile(e.path(), MaxRecordBytes);
    if (read.problem) return e.path().string() + ": " + *read.problem;
    machine.records()[e.path().stem().string()] = std::move(read.bytes);
  }
  if (ec) return records.string() + ": " + ec.message();
  return std::nullopt;
}

// The records directory holds exactly the machine's records afterwards.
std::optional<std::string> SaveRecords(sim::Machine& machine, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path records = RecordsDir(dir);
  if (std::filesystem::is_directory(records, ec)) {
    for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
      if (e.path().extension() == RecordSuffix && machine.records().count(e.path().stem().string()) == 0) {
        std::filesystem::remove(e.path(), ec);
      }
    }
  }
  if (machine.records().empty()) return std::nullopt;
  std::filesystem::create_directories(records, ec);
  if (ec) return records.string() + ": " + ec.message();
  for (const auto& [name, bytes] : machine.records()) {
    if (const auto err = WriteWhole(records / (name + RecordSuffix), bytes)) return err;
  }
  return std::nullopt;
}

}  // namespace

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
  if (auto err = LoadRecords(machine, dir)) return err;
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
    // The part's protection as the last run left it; without the file the
    // machine's setting stands.
    const std::filesystem::path pfile = ProtectionFile(dir, adapter.config().bus, adapter.config().device);
    if (part->switchable_protection().has_value() && Exists(pfile)) {
      sim::ReadResult p = sim::ReadRegularFile(pfile, 16);
      if (p.problem) return pfile.string() + ": " + *p.problem;
      const std::string word(p.bytes.begin(), p.bytes.end());
      if (word != "on\n" && word != "off\n") return pfile.string() + ": \"on\" or \"off\" expected";
      part->set_switchable_protection(word == "on\n");
    }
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
    if (const std::optional<bool> on = part->switchable_protection()) {
      const std::string word = *on ? "on\n" : "off\n";
      if (const auto err = WriteWhole(ProtectionFile(dir, adapter.config().bus, adapter.config().device),
                                      std::vector<std::uint8_t>(word.begin(), word.end()))) {
        return err;
      }
    }
    const std::filesystem::path old = IndexStateFile(dir, i);
    if (!had_new && Exists(old)) {
      ::unlink(old.c_str());
      if (notes != nullptr) {
        notes->push_back(old.string() + ": now " + file.string() +
                         " (state files are named by the adapter's bus and device)");
      }
    }
  }
  return SaveRecords(machine, dir);
}

}  // namespace bbflash::simrun
