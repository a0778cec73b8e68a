// The test program inside the QEMU guest. Each command prints its findings as
// "@@ " lines on standard output; the host compares them with the expected
// report, so every line states one fact and nothing that varies between runs.
//
//   guest romfile BDF IMAGE          the kernel's `rom` file of BDF against IMAGE
//   guest sequence VGA NIC IMAGE     the access sequence through the Linux platform
//   guest sequence-past-preflight VGA NIC IMAGE
//                                    the same after a refusing preflight: what the
//                                    kernel itself then refuses
//   guest setupaccess VGA IMAGE      the updater's SetupAccess alone
//   guest refuse BDF                 the platform's preflight for BDF, expected to refuse
//   guest held BDF signal|exit       a process that moved the ROM onto the frame buffer
//                                    ends by SIGTERM or by a plain exit; the platform
//                                    must put the configuration back either way
//   guest drain                      waits until the serial port has sent all output
//   guest held BDF driver COMMAND    the same while COMMAND loads the device's driver,
//                                    whose claim revokes the process's mapping
//
// The emulated devices are not the adapter maker's, so the platform is told to
// admit them by address (PortOptions::admit_for_test).

#include <fcntl.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "config/asic_entry.h"
#include "core/console.h"
#include "core/run_state.h"
#include "discovery/setup_access.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/preflight.h"
#include "platform/linux/signal_guard.h"
#include "recording_os.h"

namespace {

using bbflash::hw::Window;
using bbflash::linuxport::LinuxPort;
using bbflash::linuxport::Mode;
using bbflash::linuxport::PortOptions;
using bbflash::qemutest::RecordingOs;

__attribute__((format(printf, 1, 2))) void Report(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::printf("@@ ");
  std::vprintf(fmt, args);
  std::printf("\n");
  std::fflush(stdout);
  va_end(args);
}

// Lines only for reading (not compared by the host).
__attribute__((format(printf, 1, 2))) void Note(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  std::printf("\n");
  std::fflush(stdout);
  va_end(args);
}

// The whole of a file, read in the pieces the kernel hands out.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  out.clear();
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool WriteText(const std::string& path, const char* text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  return ok;
}

// Lists where `got` differs from `want` over their common length (at most
// `limit` offsets), then how their lengths compare.
void ReportDifferences(const char* what, std::span<const std::uint8_t> got, std::span<const std::uint8_t> want,
                       std::size_t limit) {
  const std::size_t common = got.size() < want.size() ? got.size() : want.size();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < common; ++i) {
    if (got[i] != want[i]) {
      if (differing < limit) {
        Report("%s: byte 0x%05zX is 0x%02X, the image has 0x%02X", what, i, got[i], want[i]);
      }
      ++differing;
    }
  }
  Report("%s: %zu of its first %zu bytes differ from the image", what, differing, common);
  if (got.size() != want.size()) {
    Report("%s: %zu bytes, the image %zu", what, got.size(), want.size());
  }
}

std::vector<std::uint8_t> LoadImage(const char* path) {
  std::vector<std::uint8_t> image;
  if (!ReadFile(path, image) || image.empty()) {
    Report("cannot read the image %s", path);
  }
  return image;
}

std::string SysfsDir(const std::string& bdf) { return "/sys/bus/pci/devices/" + bdf; }

// "0000:BB:DD.F" to bus and device/function byte.
bool ParseBdf(const std::string& bdf, std::uint8_t& bus, std::uint8_t& devfn) {
  unsigned domain = 0;
  unsigned b = 0;
  unsigned d = 0;
  unsigned f = 0;
  if (std::sscanf(bdf.c_str(), "%4x:%2x:%2x.%1x", &domain, &b, &d, &f) != 4 || domain != 0 || d > 31 || f > 7) {
    return false;
  }
  bus = static_cast<std::uint8_t>(b);
  devfn = static_cast<std::uint8_t>(d << 3 | f);
  return true;
}

// Configuration bytes read straight from the sysfs file, past the platform: the
// reference its reads are held against.
std::vector<std::uint8_t> ConfigBytes(const std::string& bdf) {
  std::vector<std::uint8_t> bytes;
  if (!ReadFile(SysfsDir(bdf) + "/config", bytes)) {
    bytes.clear();
  }
  bytes.resize(256, 0xFF);
  return bytes;
}

std::uint32_t Le(const std::vector<std::uint8_t>& b, std::size_t at, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  }
  return v;
}

// What the kernel's `rom` file shows: for the boot display it is the shadow
// copy the firmware ran, not the ROM itself.
int RomFile(const std::string& bdf, const char* image_path) {
  const std::vector<std::uint8_t> image = LoadImage(image_path);
  const std::string rom = SysfsDir(bdf) + "/rom";
  std::vector<std::uint8_t> bytes;
  const bool enabled = WriteText(rom, "1");
  const bool read = enabled && ReadFile(rom, bytes);
  if (enabled) {
    (void)WriteText(rom, "0");
  }
  if (!read) {
    Report("rom file: cannot be read");
    return 1;
  }
  ReportDifferences("rom file", bytes, image, 8);
  return 0;
}

PortOptions GuestOptions(Mode mode, std::vector<std::string> admit) {
  PortOptions options;
  options.mode = mode;
  options.tell = [](std::string_view line) { Note("platform: %.*s", static_cast<int>(line.size()), line.data()); };
  options.admit_for_test = std::move(admit);
  return options;
}

void ReportRefusals(const LinuxPort& port, std::size_t& seen) {
  for (; seen < port.refusals().size(); ++seen) {
    Report("refused: %s", port.refusals()[seen].c_str());
  }
}

// Configuration reads of each width, against the sysfs file read directly; an
// offset that is not aligned to its width is masked first.
void ConfigReads(LinuxPort& port, const std::string& bdf, std::uint8_t bus, std::uint8_t devfn) {
  const std::vector<std::uint8_t> ref = ConfigBytes(bdf);
  struct Read {
    unsigned width;
    std::uint8_t off;
  };
  constexpr Read reads[] = {{1, 0x00}, {1, 0x0B}, {1, 0x0E}, {2, 0x00}, {2, 0x02}, {2, 0x03},
                            {2, 0x04}, {4, 0x00}, {4, 0x10}, {4, 0x13}, {4, 0x18}, {4, 0x30}};
  for (const Read& r : reads) {
    std::uint32_t got = 0;
    switch (r.width) {
      case 1: got = port.PciReadByte(bus, devfn, r.off); break;
      case 2: got = port.PciReadWord(bus, devfn, r.off); break;
      default: got = port.PciReadDword(bus, devfn, r.off); break;
    }
    const unsigned aligned = r.off & ~(r.width - 1);
    const std::uint32_t want = Le(ref, aligned, r.width);
    Report("config %u-byte read at 0x%02X: 0x%0*X (%s the config file at 0x%02X)", r.width, r.off,
           static_cast<int>(2 * r.width), got, got == want ? "equal to" : "DIFFERENT FROM", aligned);
  }
}

// Reads `length` bytes of a window, byte by byte.
std::vector<std::uint8_t> ReadWindow(const Window& w, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = w.Read8(static_cast<std::uint32_t>(i));
  }
  return bytes;
}

// The ROM as one window shows it: how much of the window is device memory,
// the signature and the bytes against the image.
void ReportRomWindow(const char* what, LinuxPort& port, const Window& w, const std::vector<std::uint8_t>& image) {
  if (!w) {
    Report("%s: no window", what);
    return;
  }
  const std::size_t mapped = port.MappedLength(w);
  Report("%s: window of 0x%zX bytes of device memory, starts %02X %02X", what, mapped, w.Read8(0), w.Read8(1));
  const std::size_t length = mapped < image.size() ? mapped : image.size();
  const std::vector<std::uint8_t> bytes = ReadWindow(w, length);
  ReportDifferences(what, bytes, image, 8);
  Report("%s: SHA-256 of the first 0x%zX bytes %s", what, length, bbflash::common::Sha256Hex(bytes).c_str());
}

// Port reads inside the NIC's I/O BAR, against the same port read with inl.
void PortReads(LinuxPort& port, std::uint8_t bus, std::uint8_t devfn, std::size_t& seen) {
  const std::uint32_t bar = port.PciReadDword(bus, devfn, 0x10);
  if ((bar & 1) == 0) {
    Report("I/O BAR: BAR 0x10 of the NIC is not an I/O BAR (0x%08X)", bar);
    return;
  }
  const auto base = static_cast<std::uint16_t>(bar & ~3u);
  const std::uint32_t got = port.PortRead32(base);
  if (::iopl(3) == 0) {
    const std::uint32_t want = ::inl(base);
    (void)::iopl(0);
    Report("I/O BAR: 32-bit read at its start: 0x%08X (%s an inl of the same port)", got,
           got == want ? "equal to" : "DIFFERENT FROM");
  } else {
    Report("I/O BAR: 32-bit read at its start: 0x%08X (iopl refused: no inl to hold it against)", got);
  }
  // The last two ports of the BAR: the kernel would clip a 4-byte read there.
  const std::uint32_t last = port.PortRead32(static_cast<std::uint16_t>(base + 0xFE));
  Report("I/O BAR: 32-bit read of its last two ports: 0x%08X", last);
  ReportRefusals(port, seen);
  const std::uint32_t outside = port.PortRead32(0x0CF8);
  Report("port 0x0CF8, outside every admitted I/O BAR: 0x%08X", outside);
  ReportRefusals(port, seen);
}

// The updater's own SetupAccess, open and close, through the platform: an
// entry with no presence test and no register rows, so that only the
// configuration steps and the two windows are exercised.
void UpdaterSetupAccess(LinuxPort& port, std::uint8_t bus, std::uint8_t devfn, const std::string& bdf,
                        const std::vector<std::uint8_t>& image, std::size_t& seen) {
  const std::vector<std::uint8_t> before = ConfigBytes(bdf);
  bbflash::StringConsole console;
  bbflash::RunState rs(port, console);
  rs.discovery.rom_is_parallel = 1;  // leaves the register block alone before the rows
  bbflash::config::AsicEntry entry;
  entry.flash_bit_reg = 0xFFFF;
  port.BeginBackup();
  {
    const bbflash::discovery::OpenAccess access = bbflash::discovery::SetupAccess(rs, bus, devfn, &entry);
    const char* error = access.error();
    Report("SetupAccess open: %s", error != nullptr ? error : "no error");
    if (error == nullptr) {
      Report("SetupAccess open: ROM BAR 0x%08X, BAR 0x10 0x%08X", port.PciReadDword(bus, devfn, 0x30),
             port.PciReadDword(bus, devfn, 0x10));
      ReportRomWindow("SetupAccess crom", port, access.crom(), image);
    }
  }  // the access closes here, before the backup ends
  port.EndBackup();
  ReportRefusals(port, seen);
  Report("SetupAccess close: configuration %s", ConfigBytes(bdf) == before ? "as found" : "CHANGED");
}

// The access sequence of the updater's SetupAccess on the display, step by step
// and with the relocation made whether or not the ROM shows at its own address;
// then the port reads on the NIC.
int Sequence(const std::string& vga, const std::string& nic, const char* image_path, bool past_preflight) {
  const std::vector<std::uint8_t> image = LoadImage(image_path);
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint8_t nbus = 0;
  std::uint8_t ndevfn = 0;
  if (!ParseBdf(vga, bus, devfn) || !ParseBdf(nic, nbus, ndevfn)) {
    Report("sequence: bad device address");
    return 2;
  }
  const std::vector<std::uint8_t> before = ConfigBytes(vga);

  RecordingOs os;
  LinuxPort port(os, GuestOptions(Mode::Update, {vga, nic}));
  port.Start();
  std::size_t seen = 0;
  Report("admitted functions: %zu", port.adapters().size());
  const std::optional<std::string> refusal = bbflash::linuxport::Preflight(os, port, {});
  Report("preflight: %s", refusal ? refusal->c_str() : "passed");
  if (refusal && !past_preflight) {
    return 2;
  }

  ConfigReads(port, vga, bus, devfn);
  Report("config read of an absent function 00:1f.0: 0x%08X 0x%04X 0x%02X", port.PciReadDword(0, 0xF8, 0),
         port.PciReadWord(0, 0xF8, 0), port.PciReadByte(0, 0xF8, 0));

  // A write the updater never makes is refused and does not reach the device.
  port.PciWriteByte(bus, devfn, 0x3C, 0x5A);
  ReportRefusals(port, seen);
  Report("interrupt line after the refused write: 0x%02X (was 0x%02X)", port.PciReadByte(bus, devfn, 0x3C),
         before[0x3C]);

  const std::uint16_t cmd = port.PciReadWord(bus, devfn, 0x04);
  const std::uint32_t maddr = port.PciReadDword(bus, devfn, 0x10);
  const std::uint32_t regbar = port.PciReadDword(bus, devfn, 0x18);
  const std::uint32_t raddr = port.PciReadDword(bus, devfn, 0x30);
  Report("found: command 0x%04X, BAR 0x10 0x%08X, BAR 0x18 0x%08X, ROM BAR 0x%08X", cmd, maddr, regbar, raddr);

  // No window before the ROM has been backed up.
  const Window early = port.MapPhysical(regbar & ~0xFu);
  Report("window before the backup: %s", early ? "MAPPED" : "none");
  if (early) {
    port.UnmapPhysical(early);
  }
  ReportRefusals(port, seen);

  os.ResetCounts();
  port.BeginBackup();
  port.PciWriteWord(bus, devfn, 0x04, static_cast<std::uint16_t>(cmd | 0x0002));
  const Window regs = port.MapPhysical(regbar & ~0xFu);
  if (regs) {
    Report("register block: window of 0x%zX bytes of device memory, first dword 0x%08X", port.MappedLength(regs),
           regs.Read32(0));
  } else {
    Report("register block: no window");
  }

  port.PciWriteByte(bus, devfn, 0x30, 0x01);
  Report("ROM BAR enabled at its own address: 0x%08X", port.PciReadDword(bus, devfn, 0x30));
  const Window own = port.MapPhysical(raddr & ~0xFFu);
  ReportRomWindow("ROM at its own address", port, own, image);
  if (own) {
    port.UnmapPhysical(own);
  }
  ReportRefusals(port, seen);

  // The relocation onto the frame buffer's old address.
  port.PciWriteDword(bus, devfn, 0x10, 0x80000000u);
  port.PciWriteDword(bus, devfn, 0x30, maddr & ~0xFFu);
  port.PciWriteByte(bus, devfn, 0x30, 0x01);
  Report("relocated: BAR 0x10 0x%08X, ROM BAR 0x%08X", port.PciReadDword(bus, devfn, 0x10),
         port.PciReadDword(bus, devfn, 0x30));
  const Window moved = port.MapPhysical(maddr & ~0xFFu);
  ReportRomWindow("ROM relocated", port, moved, image);
  if (moved) {
    port.UnmapPhysical(moved);
  }
  if (regs) {
    port.UnmapPhysical(regs);
  }
  port.EndBackup();
  ReportRefusals(port, seen);

  // Close: every configuration word back as found.
  port.PciWriteDword(bus, devfn, 0x30, raddr);
  port.PciWriteDword(bus, devfn, 0x10, maddr);
  port.PciWriteWord(bus, devfn, 0x04, cmd);
  ReportRefusals(port, seen);
  Report("configuration writes passed to the kernel: %d", os.counts().config_pwrites);
  const std::vector<std::uint8_t> after = ConfigBytes(vga);
  Report("configuration after the restore: %s", after == before ? "as found" : "CHANGED");

  UpdaterSetupAccess(port, bus, devfn, vga, image, seen);
  PortReads(port, nbus, ndevfn, seen);
  ReportRefusals(port, seen);
  return 0;
}

// A process opens the access the way the updater does (ROM moved onto the frame
// buffer's old address, the window mapped), tells it is there, and then either
// gets SIGTERM or exits without closing. The platform's own restore (signal
// guard, destructor) must leave the configuration as found.
enum class HeldEnd { Signal, Exit, Driver };

int Held(const std::string& bdf, HeldEnd end, const char* load_driver) {
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  if (!ParseBdf(bdf, bus, devfn)) {
    Report("held: bad device address");
    return 2;
  }
  const std::vector<std::uint8_t> before = ConfigBytes(bdf);
  int ready[2];
  int go[2];
  int err[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(err) != 0) {
    Report("held: no pipes");
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    char held = 'n';
    {
      RecordingOs os;
      LinuxPort port(os, GuestOptions(Mode::Update, {bdf}));
      port.Start();
      bbflash::linuxport::SignalGuard guard(port);
      if (!bbflash::linuxport::Preflight(os, port, {})) {
        const std::uint16_t cmd = port.PciReadWord(bus, devfn, 0x04);
        const std::uint32_t maddr = port.PciReadDword(bus, devfn, 0x10);
        port.BeginBackup();
        port.PciWriteWord(bus, devfn, 0x04, static_cast<std::uint16_t>(cmd | 0x0002));
        port.PciWriteDword(bus, devfn, 0x10, 0x80000000u);
        port.PciWriteDword(bus, devfn, 0x30, maddr & ~0xFFu);
        port.PciWriteByte(bus, devfn, 0x30, 0x01);
        const Window moved = port.MapPhysical(maddr & ~0xFFu);
        held = moved && moved.Read8(0) == 0x55 && moved.Read8(1) == 0xAA ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        // Keep reading the window: a driver's claim revokes the mapping (SIGBUS).
        while (end == HeldEnd::Driver && held == 'y') {
          (void)moved.Read8(0);
          ::usleep(10000);
        }
      } else {
        (void)!::write(ready[1], &held, 1);
      }
      char c = 0;
      (void)!::read(go[0], &c, 1);  // SIGTERM comes here, or the word to exit
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(err[1]);
  char held = 'n';
  (void)!::read(ready[0], &held, 1);
  Report("held: ROM moved onto the frame buffer and mapped: %s", held == 'y' ? "yes, 55 AA" : "NO");
  const std::vector<std::uint8_t> during = ConfigBytes(bdf);
  Report("held: BAR 0x10 0x%08X, ROM BAR 0x%08X", Le(during, 0x10, 4), Le(during, 0x30, 4));
  if (end == HeldEnd::Signal) {
    ::kill(pid, SIGTERM);
  } else if (end == HeldEnd::Exit) {
    (void)!::write(go[1], "x", 1);
  } else {
    Report("held: loading the driver: exit status %d", std::system(load_driver));
  }
  int status = 0;
  // A process still running 10 s later is a failure in itself.
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    ::usleep(10000);
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    Report("held: the process was STILL RUNNING");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFSIGNALED(status)) {
    Report("held: the process ended by signal %d", WTERMSIG(status));
  } else {
    Report("held: the process ended with exit status %d", WEXITSTATUS(status));
  }
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<std::size_t>(n));
  }
  while (!said.empty() && said.back() == '\n') {
    said.pop_back();
  }
  Report("held: it said: %s", said.empty() ? "nothing" : said.c_str());
  Report("held: configuration %s", ConfigBytes(bdf) == before ? "as found" : "NOT PUT BACK");
  return 0;
}

// The updater's SetupAccess alone, on a display whose ROM shows or not at its
// own address.
int SetupAccessOnly(const std::string& vga, const char* image_path) {
  const std::vector<std::uint8_t> image = LoadImage(image_path);
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  if (!ParseBdf(vga, bus, devfn)) {
    Report("setupaccess: bad device address");
    return 2;
  }
  RecordingOs os;
  LinuxPort port(os, GuestOptions(Mode::Update, {vga}));
  port.Start();
  const std::optional<std::string> refusal = bbflash::linuxport::Preflight(os, port, {});
  Report("preflight: %s", refusal ? refusal->c_str() : "passed");
  if (refusal) {
    return 2;
  }
  std::size_t seen = 0;
  Report("found: BAR 0x10 0x%08X, ROM BAR 0x%08X", port.PciReadDword(bus, devfn, 0x10),
         port.PciReadDword(bus, devfn, 0x30));
  UpdaterSetupAccess(port, bus, devfn, vga, image, seen);
  return 0;
}

// The preflight for one function: a refusal is expected, and nothing written.
int Refuse(const std::string& bdf) {
  RecordingOs os;
  LinuxPort port(os, GuestOptions(Mode::Update, {bdf}));
  port.Start();
  const std::optional<std::string> refusal = bbflash::linuxport::Preflight(os, port, {});
  Report("preflight: %s", refusal ? refusal->c_str() : "passed");
  Report("pwrites %d, writable mappings %d", os.counts().pwrites, os.counts().writable_maps);
  return refusal ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "drain" && argc == 2) {
    // The guest powers off right after: what the UART has not sent yet is lost.
    return ::tcdrain(STDOUT_FILENO) == 0 ? 0 : 1;
  }
  if (cmd == "romfile" && argc == 4) {
    return RomFile(argv[2], argv[3]);
  }
  if (cmd == "sequence" && argc == 5) {
    return Sequence(argv[2], argv[3], argv[4], false);
  }
  if (cmd == "sequence-past-preflight" && argc == 5) {
    return Sequence(argv[2], argv[3], argv[4], true);
  }
  if (cmd == "setupaccess" && argc == 4) {
    return SetupAccessOnly(argv[2], argv[3]);
  }
  if (cmd == "refuse" && argc == 3) {
    return Refuse(argv[2]);
  }
  if (cmd == "held" && argc == 4 && std::strcmp(argv[3], "signal") == 0) {
    return Held(argv[2], HeldEnd::Signal, nullptr);
  }
  if (cmd == "held" && argc == 4 && std::strcmp(argv[3], "exit") == 0) {
    return Held(argv[2], HeldEnd::Exit, nullptr);
  }
  if (cmd == "held" && argc == 5 && std::strcmp(argv[3], "driver") == 0) {
    return Held(argv[2], HeldEnd::Driver, argv[4]);
  }
  std::fprintf(stderr, "usage: guest drain | romfile BDF IMAGE | sequence[-past-preflight] VGA NIC IMAGE | setupaccess VGA IMAGE | refuse BDF | held BDF signal|exit | held BDF driver COMMAND\n");
  Report("guest: bad command line");
  return 2;
}
