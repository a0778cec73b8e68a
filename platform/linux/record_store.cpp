#include "platform/linux/record_store.h"

#include <fcntl.h>

#include <cerrno>

namespace bbflash::linuxport {
namespace {

constexpr const char* Suffix = ".rec";
constexpr std::size_t MaxRecord = 1 << 20;  // a record holds at most a ROM and its header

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
  const int dfd = os.Open(dir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return false;
  const int synced = os.Fsync(dfd);
  (void)os.Close(dfd);
  return synced == 0;
}

}  // namespace

bool WriteRecordFile(Os& os, const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  if (dir.empty() || !SafeName(name)) return false;
  const std::string path = dir + "/" + name + Suffix;
  const std::string tmp = path + ".tmp";
  const int fd = os.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = os.Pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<std::int64_t>(done));
    if (n <= 0) {
      (void)os.Close(fd);
      (void)os.Unlink(tmp);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  const int synced = os.Fsync(fd);
  (void)os.Close(fd);
  if (synced != 0 || os.Rename(tmp, path) != 0) {
    (void)os.Unlink(tmp);
    return false;
  }
  return SyncDir(os, dir);
}

bool ReadRecordFile(Os& os, const std::string& dir, const std::string& name, std::vector<std::uint8_t>& bytes) {
  if (dir.empty() || !SafeName(name)) return false;
  const int fd = os.Open(dir + "/" + name + Suffix, O_RDONLY);
  if (fd < 0) return false;
  std::vector<std::uint8_t> read(MaxRecord + 1);
  std::size_t done = 0;
  for (;;) {
    const long n = os.Pread(fd, read.data() + done, read.size() - done, static_cast<std::int64_t>(done));
    if (n < 0) {
      (void)os.Close(fd);
      return false;
    }
    if (n == 0 || done + static_cast<std::size_t>(n) >= read.size()) {
      done += static_cast<std::size_t>(n);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  (void)os.Close(fd);
  if (done > MaxRecord) return false;
  read.resize(done);
  bytes = std::move(read);
  return true;
}

bool RemoveRecordFile(Os& os, const std::string& dir, const std::string& name) {
  if (dir.empty() || !SafeName(name)) return false;
  const int r = os.Unlink(dir + "/" + name + Suffix);
  if (r != 0 && r != -ENOENT) return false;
  return SyncDir(os, dir);
}

std::vector<std::string> RecordFileNames(Os& os, const std::string& dir) {
  std::vector<std::string> names;
  std::vector<std::string> files;
  if (dir.empty() || os.ListDir(dir, files) != 0) return names;
  const std::string suffix = Suffix;
  for (const std::string& f : files) {
    if (f.size() <= suffix.size() || f.compare(f.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string name = f.substr(0, f.size() - suffix.size());
    if (SafeName(name)) names.push_back(name);
  }
  return names;
}

}  // namespace bbflash::linuxport
