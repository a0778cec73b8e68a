/*
 * Reads kernel text through the Os seam and turns it into values: ReadText pulls a whole file, and
 * the parsers get function names, the seven-entry resource table, /proc/iomem entries and the
 * effective capability mask from it. The line parsers skip a line they cannot read instead of
 * failing.
 */
#include "platform/linux/sysfs.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace bbflash::linuxport {

int ReadText(Os& os, const std::string& path, std::string& text) {
  const int fd = os.Open(path, O_RDONLY);
  if (fd < 0) return fd;
  text.clear();
  char buf[4096];
  std::int64_t off = 0;
  // Reads by offset until Pread returns 0, so a file longer than one 4096-byte buffer is still
  // read whole; on a read error the descriptor is closed and the negative value is returned.
  for (;;) {
    const long n = os.Pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      (void)os.Close(fd);
      return static_cast<int>(n);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  (void)os.Close(fd);
  return 0;
}

std::string FunctionName(std::uint8_t bus, std::uint8_t devfn) {
  char buf[16];
  // Bus 0x01 with devfn 0x0A gives "0000:01:01.2" (device 0x0A >> 3 = 1, function 0x0A & 7 = 2).
  std::snprintf(buf, sizeof buf, "0000:%02x:%02x.%u", bus, devfn >> 3, devfn & 7u);
  return buf;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ScannedFunction(const std::string& name) {
  unsigned domain = 0;
  unsigned bus = 0;
  unsigned dev = 0;
  unsigned fn = 0;
  char tail = 0;
  // The 12-character size and a count of exactly 4 together demand the full "DDDD:BB:DD.F" form,
  // because any trailing character is taken by %c and makes the count 5; "0000:03:00.1" gives bus
  // 3, devfn 0x01.
  if (name.size() != 12 || std::sscanf(name.c_str(), "%4x:%2x:%2x.%1u%c", &domain, &bus, &dev, &fn, &tail) != 4) {
    return std::nullopt;
  }
  if (domain != 0 || bus >= static_cast<unsigned>(ScannedBuses) || dev > 31 || fn > 7) return std::nullopt;
  return std::make_pair(static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(dev << 3 | fn));
}

std::array<KernelResource, 7> ParseResources(const std::string& text) {
  std::array<KernelResource, 7> res{};
  std::istringstream in(text);
  std::string line;
  // A line that is not three hex numbers leaves its entry zeroed, so later lines stay at their own
  // BAR index.
  for (std::size_t i = 0; i < res.size() && std::getline(in, line); ++i) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t flags = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNx64, &start, &end, &flags) == 3) {
      res[i] = KernelResource{start, end, flags};
    }
  }
  return res;
}

std::vector<IomemEntry> ParseIomem(const std::string& text) {
  std::vector<IomemEntry> entries;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    int used = 0;
    // %n is set only once " : " has matched, so a line without that separator leaves used at 0 and
    // is skipped.
    if (std::sscanf(line.c_str() + indent, "%" SCNx64 "-%" SCNx64 " : %n", &start, &end, &used) < 2 || used == 0) {
      continue;
    }
    // Each two spaces of indent is one level: "  000a0000-000bffff : PCI Bus 0000:00" gives depth
    // 1 and that name.
    entries.push_back(IomemEntry{start, end, static_cast<int>(indent / 2), line.substr(indent + static_cast<std::size_t>(used))});
  }
  return entries;
}

std::optional<std::uint64_t> EffectiveCapabilities(Os& os) {
  std::string text;
  if (ReadText(os, "/proc/self/status", text) != 0) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::uint64_t caps = 0;
    // The first CapEff line wins; its hex mask is tested by bit numbers such as CapSysRawio.
    if (std::sscanf(line.c_str(), "CapEff: %" SCNx64, &caps) == 1) return caps;
  }
  return std::nullopt;
}

}  // namespace bbflash::linuxport
