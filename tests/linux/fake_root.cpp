/*
 * Builds a throwaway directory tree shaped like the live sysfs, proc and dev trees, and wraps the
 * real Os so tests can see and steer every call made under it. FakeRoot's constructor lays out the
 * base tree, and Add turns a FakeFunction into the files a PCI function has: config bytes, the
 * resource table, sized BAR files, driver_override and a driver link. RecordingOs forwards to a
 * RealOs but first appends each call to its public logs and checks the failures registered with
 * Fail. Descriptors are tied to paths in fds_ only when they are opened through RecordingOs::Open,
 * so the descriptor-based calls can be logged and failed by path. The clock, the terminal, Run and
 * Reboot are scripted from public fields.
 */
#include "linux/fake_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bbflash::linuxtest {
namespace {

constexpr std::uint64_t MemFlags = 0x00040200;
constexpr std::uint64_t IoFlags = 0x00040101;
constexpr std::uint64_t RomFlags = 0x00046200;

// Stores v little-endian at off, so 0xD0000000 at 0x10 becomes 00 00 00 D0; off + 4 must not
// exceed c.size().
void Put32(std::vector<std::uint8_t>& c, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) c[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Formats one sysfs-style resource line as start, inclusive end and flags in 16-digit hex. For
// example, start 0xE0000000 with size 0x20000 ends at 0xE001FFFF. A size of zero gives an all-zero
// line whatever start and flags are. The 57 characters fit in buf.
std::string ResourceLine(std::uint64_t start, std::uint64_t size, std::uint64_t flags) {
  char buf[80];
  if (size == 0) {
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n", std::uint64_t{0},
                  std::uint64_t{0}, std::uint64_t{0});
  } else {
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n", start, start + size - 1,
                  flags);
  }
  return buf;
}

// Opening in append mode creates the file without touching existing bytes. truncate then sets the
// exact length, and any extension reads as zeros. Throws if the length cannot be set.
void SizeFile(const std::string& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::app).close();
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate " + path);
}

}  // namespace

// Prints domain:bus:device.function, so the defaults give "0000:01:00.0"; the longest possible
// name has 14 characters.
std::string FakeFunction::name() const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%u", domain, bus, device, function);
  return buf;
}

FakeRoot::FakeRoot() {
  // mkdtemp rewrites the trailing X's in place, which is why the template is a writable array.
  // root_ must be set before the MakeDir calls, because At prefixes it.
  char tmpl[] = "/tmp/bbflash-fake-root-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  MakeDir("/sys/bus/pci/devices");
  MakeDir("/sys/class/graphics");
  MakeDir("/sys/class/drm");
  MakeDir("/proc/self");
  MakeDir("/dev");
  MakeDir("/run");
  MakeDir("/var/lib");
  // A 4 GiB /dev/mem lets any physical offset below 2^32 be read or mapped from the file.
  SizeFile(At("/dev/mem"), std::uint64_t{1} << 32);
  Write("/proc/self/status", "Name:\tbbflash\nCapEff:\t000001ffffffffff\n");
  Write("/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet\n");
  Write("/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme de pse tsc\n");
  // The two entries under the PCI bus are the default bar0 and bar2 ranges of 0000:01:00.0.
  Write("/proc/iomem",
        "00000000-00000fff : Reserved\n"
        "00001000-0009fbff : System RAM\n"
        "000c0000-000dffff : Video ROM\n"
        "00100000-3fffffff : System RAM\n"
        "c0000000-febfffff : PCI Bus 0000:00\n"
        "  d0000000-d0ffffff : 0000:01:00.0\n"
        "  e0000000-e001ffff : 0000:01:00.0\n");
}

FakeRoot::~FakeRoot() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void FakeRoot::MakeDir(const std::string& p) const { std::filesystem::create_directories(At(p)); }

// Parent directories are created first. The file is replaced whole, and write errors are not
// reported.
void FakeRoot::Write(const std::string& p, const std::string& text) const {
  std::filesystem::create_directories(std::filesystem::path(At(p)).parent_path());
  std::ofstream out(At(p), std::ios::binary | std::ios::trunc);
  out << text;
}

void FakeRoot::WriteBytes(const std::string& p, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
  // in|out does not create the file, so it must already exist; failures are silent.
  std::fstream f(At(p), std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns fewer than n bytes when the file ends early: gcount trims the vector, and a failed seek
// leaves it empty.
std::vector<std::uint8_t> FakeRoot::ReadBytes(const std::string& p, std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> bytes(n);
  std::ifstream f(At(p), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<std::size_t>(f.gcount()));
  return bytes;
}

void FakeRoot::Symlink(const std::string& target, const std::string& p) const {
  // The target is stored exactly as given, relative or absolute.
  std::filesystem::create_directories(std::filesystem::path(At(p)).parent_path());
  std::filesystem::create_symlink(target, At(p));
}

void FakeRoot::Add(const FakeFunction& f) {
  const std::string dir = "/sys/bus/pci/devices/" + f.name();
  MakeDir(dir);
  // Lays out config space little-endian: vendor at 0, device at 2, command at 4, class at 9–B,
  // BARs at 0x10/0x14/0x18, subsystem at 0x2C and the ROM BAR at 0x30. The 64-bit BAR fields are
  // cut to 32 bits.
  std::vector<std::uint8_t> c(4096, 0);
  c[0] = static_cast<std::uint8_t>(f.vendor);
  c[1] = static_cast<std::uint8_t>(f.vendor >> 8);
  c[2] = static_cast<std::uint8_t>(f.device_id);
  c[3] = static_cast<std::uint8_t>(f.device_id >> 8);
  c[4] = static_cast<std::uint8_t>(f.command);
  c[5] = static_cast<std::uint8_t>(f.command >> 8);
  c[0x09] = static_cast<std::uint8_t>(f.class_code);
  c[0x0A] = static_cast<std::uint8_t>(f.class_code >> 8);
  c[0x0B] = static_cast<std::uint8_t>(f.class_code >> 16);
  Put32(c, 0x10, static_cast<std::uint32_t>(f.bar0));
  // Bit 0 marks the BAR as I/O space when it exists, so 0xC000 is stored as 0xC001.
  Put32(c, 0x14, static_cast<std::uint32_t>(f.bar1) | (f.bar1_size != 0 ? 1u : 0u));
  Put32(c, 0x18, static_cast<std::uint32_t>(f.bar2));
  Put32(c, 0x2C, f.subsystem);
  Put32(c, 0x30, f.rom_bar);
  // A config_size above 4096 keeps all 4096 bytes; 64 keeps only the standard header.
  c.resize(std::min<std::size_t>(f.config_size, c.size()));
  {
    std::ofstream out(At(dir + "/config"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
  }
  // Seven lines in sysfs order: BARs 0 to 2, three empty lines for BARs 3 to 5, then the ROM.
  std::string res = ResourceLine(f.bar0, f.bar0_size, MemFlags) + ResourceLine(f.bar1, f.bar1_size, IoFlags) +
                    ResourceLine(f.bar2, f.bar2_size, MemFlags) + ResourceLine(0, 0, 0) + ResourceLine(0, 0, 0) +
                    ResourceLine(0, 0, 0) + ResourceLine(f.rom_res, f.rom_res_size, RomFlags);
  Write(dir + "/resource", res);
  // Each resourceN file is as long as its BAR, so the whole BAR can be read or mapped; only BAR 0
  // gets a _wc twin.
  if (f.resource_files) {
    if (f.bar0_size != 0) {
      SizeFile(At(dir + "/resource0"), f.bar0_size);
      SizeFile(At(dir + "/resource0_wc"), f.bar0_size);
    }
    if (f.bar1_size != 0) SizeFile(At(dir + "/resource1"), f.bar1_size);
    if (f.bar2_size != 0) SizeFile(At(dir + "/resource2"), f.bar2_size);
  }
  // "(null)\n" is the text sysfs shows when no override is set.
  Write(dir + "/driver_override", "(null)\n");
  if (f.driver) {
    // The driver's directory is made so it exists, and the link's text ends in the driver's name.
    MakeDir("/sys/bus/pci/drivers/" + *f.driver);
    Symlink("../../../bus/pci/drivers/" + *f.driver, dir + "/driver");
  }
}

std::vector<std::uint8_t> FakeRoot::Config(const FakeFunction& f, std::size_t n) const {
  // Reads the first n bytes, or fewer when config_size is smaller.
  return ReadBytes("/sys/bus/pci/devices/" + f.name() + "/config", 0, n);
}

RecordingOs::RecordingOs(std::string root) : real_(std::move(root)) {}

// The first registered failure whose call matches and whose path_part occurs in path wins,
// returning -err; an err of 0 never injects.
int RecordingOs::Injected(Call call, const std::string& path) const {
  for (const Failure& f : failures_) {
    if (f.call == call && path.find(f.path_part) != std::string::npos) return -f.err;
  }
  return 0;
}

// An unknown descriptor maps to "", which only an empty path_part matches.
std::string RecordingOs::PathOf(int fd) const {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? std::string() : it->second;
}

int RecordingOs::Open(const std::string& path, int flags, unsigned mode) {
  // The open is recorded before the failure check, so refused opens still appear in opens.
  opens.push_back({path, flags});
  if (const int e = Injected(Call::Open, path)) return e;
  const int fd = real_.Open(path, flags, mode);
  if (fd >= 0) fds_[fd] = path;
  return fd;
}

int RecordingOs::Close(int fd) {
  // The map entry is dropped before closing; a reused descriptor number is overwritten by the next
  // successful Open.
  fds_.erase(fd);
  return real_.Close(fd);
}

long RecordingOs::Pread(int fd, void* buf, std::size_t n, std::int64_t off) {
  io.push_back({PathOf(fd), false, n, off});
  if (const int e = Injected(Call::Pread, PathOf(fd))) return e;
  return real_.Pread(fd, buf, n, off);
}

long RecordingOs::Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) {
  io.push_back({PathOf(fd), true, n, off});
  if (const int e = Injected(Call::Pwrite, PathOf(fd))) return e;
  // Mimics the kernel's driver_override: only the text before the first newline or NUL is kept,
  // the file is rewritten from offset 0, and off is ignored. For example, writing "vfio-pci\n"
  // shows "vfio-pci\n", and writing "\n" shows "(null)\n". The whole write counts as accepted, and
  // a real failure reports -EIO.
  if (PathOf(fd).ends_with("/driver_override")) {
    // As the kernel stores it: the text up to a newline, shown with one;
    // nothing clears it, shown as "(null)".
    std::string value(static_cast<const char*>(buf), n);
    value = value.substr(0, value.find_first_of(std::string("\n\0", 2)));
    const std::string shown = (value.empty() ? "(null)" : value) + "\n";
    if (::ftruncate(fd, 0) != 0 || real_.Pwrite(fd, shown.data(), shown.size(), 0) < 0) return -EIO;
    return static_cast<long>(n);
  }
  return real_.Pwrite(fd, buf, n, off);
}

int RecordingOs::Fsync(int fd) {
  fsyncs.push_back(PathOf(fd));
  if (const int e = Injected(Call::Fsync, PathOf(fd))) return e;
  return real_.Fsync(fd);
}

int RecordingOs::Flock(int fd, int operation) {
  // Flock is only counted; no failure can be injected.
  ++flocks;
  return real_.Flock(fd, operation);
}

int RecordingOs::Fstat(int fd, struct stat& st) {
  const int r = Os::Fstat(fd, st);
  // The own-user rewrite lets files the test created look owned by uid; files of other owners keep
  // their uid.
  if (r == 0 && st.st_uid == ::geteuid()) st.st_uid = uid;
  return r;
}

int RecordingOs::FileSystemType(const std::string& path, std::uint64_t& type) {
  if (fs_type) {
    type = *fs_type;
    return 0;
  }
  return real_.FileSystemType(path, type);
}

int RecordingOs::Stat(const std::string& path, linuxport::FileStatus& st, bool follow) {
  const int r = real_.Stat(path, st, follow);
  if (r == 0 && st.uid == ::geteuid()) st.uid = uid;
  return r;
}

int RecordingOs::Mkdir(const std::string& path, unsigned mode) {
  ++mkdirs;
  return real_.Mkdir(path, mode);
}

int RecordingOs::Rename(const std::string& from, const std::string& to) {
  renames.push_back(from + " -> " + to);
  // Failures are matched against the source path only.
  if (const int e = Injected(Call::Rename, from)) return e;
  return real_.Rename(from, to);
}

int RecordingOs::Unlink(const std::string& path) {
  ++unlinks;
  return real_.Unlink(path);
}

void* RecordingOs::Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) {
  // Anonymous maps (fd < 0) are logged with "" and never fail by injection. An injected failure
  // sets *err to the registered err and returns nullptr.
  const std::string path = fd < 0 ? std::string() : PathOf(fd);
  mmaps.push_back({path, length, prot, flags, offset});
  if (const int e = fd < 0 ? 0 : Injected(Call::Mmap, path)) {
    if (err != nullptr) *err = -e;
    return nullptr;
  }
  return real_.Mmap(addr, length, prot, flags, fd, offset, err);
}

// Locking memory is only logged, never done.
int RecordingOs::MlockAll() {
  events.emplace_back("mlock");
  return 0;
}

int RecordingOs::MunlockAll() {
  events.emplace_back("munlock");
  return 0;
}

int RecordingOs::SetRealtime(bool on) {
  events.emplace_back(on ? "realtime on" : "realtime off");
  return 0;
}

// With clock_ns set, SleepNs returns at once but moves the clock by exactly ns, so waits are
// deterministic.
std::uint64_t RecordingOs::MonotonicNs() { return clock_ns ? *clock_ns : real_.MonotonicNs(); }

void RecordingOs::SleepNs(std::uint64_t ns) {
  if (clock_ns) {
    *clock_ns += ns;
  } else {
    real_.SleepNs(ns);
  }
}

linuxport::WallTime RecordingOs::LocalTime() {
  // A fixed wall time keeps any time printed by the code under test the same on every run.
  linuxport::WallTime t;
  t.year = 2026;
  t.month = 12;
  t.day = 12;
  t.hours = 21;
  t.minutes = 5;
  t.seconds = 9;
  t.hundredths = 42;
  return t;
}

// The descriptor is ignored; the terminal field stands for the one terminal.
int RecordingOs::GetTermios(int, termios& t) {
  t = terminal;
  return 0;
}

int RecordingOs::SetTermios(int, const termios& t) {
  terminal = t;
  events.emplace_back("termios set");
  return 0;
}

int RecordingOs::PollIn(int, int) {
  ++poll_calls;
  return poll_result;
}

int RecordingOs::Run(const std::vector<std::string>& argv) {
  std::string e = "run";
  // Joins the arguments with spaces, so {"systemctl", "reboot"} logs "run systemctl reboot".
  for (const std::string& a : argv) e += " " + a;
  events.push_back(e);
  return run_status;
}

int RecordingOs::Reboot() {
  events.emplace_back("reboot");
  return reboot_result;
}

bool RecordingOs::OpenedForWriting() const {
  for (const OpenCall& o : opens) {
    // Counts as writing any open that is not read-only, and also a read-only open with O_CREAT or
    // O_TRUNC.
    if ((o.flags & O_ACCMODE) != O_RDONLY || (o.flags & (O_CREAT | O_TRUNC)) != 0) return true;
  }
  return false;
}

bool RecordingOs::MappedWritable() const {
  for (const MmapCall& m : mmaps) {
    if ((m.prot & PROT_WRITE) != 0) return true;
  }
  return false;
}

int RecordingOs::WritesTo(const std::string& path_part) const {
  int n = 0;
  for (const IoCall& c : io) {
    // Only writes whose path contains path_part count, so "/config" matches every function's
    // config file.
    if (c.write && c.path.find(path_part) != std::string::npos) ++n;
  }
  return n;
}

std::vector<IoCall> RecordingOs::IoOn(const std::string& path_part) const {
  std::vector<IoCall> out;
  for (const IoCall& c : io) {
    if (c.path.find(path_part) != std::string::npos) out.push_back(c);
  }
  return out;
}

}  // namespace bbflash::linuxtest
