/*
 * Checks, in a fixed order, whether this process and kernel can reach the adapters directly. The
 * checks are root, the needed capabilities, kernel lockdown, /dev/mem, each adapter's resource
 * files, and whether anything in the kernel already uses the adapter. The first failing check
 * returns its one-sentence advice, and the later checks are not run. Every look goes through the
 * Os seam into /sys and /proc, and /dev/mem is only opened for reading. PreflightWarnings
 * separately reports conditions that do not stop the run.
 */
#include "platform/linux/preflight.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "platform/linux/sysfs.h"

namespace bbflash::linuxport {
namespace {

constexpr const char* FreeTheAdapter =
    "so that nothing but the text console uses it, then run bbflash again";

// A path with no slash comes back whole; "../../devices/pci0000:00/0000:00:02.0" gives
// "0000:00:02.0".
std::string Basename(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Words are split on whitespace, so "iomem=relaxed" does not match inside "xiomem=relaxed".
bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

std::optional<std::string> MissingCapability(std::uint64_t caps, int cap, const char* name, const char* needed_for) {
  // Tests bit `cap` of the effective set: for cap 21, caps must have 0x200000 set.
  if ((caps >> cap & 1u) != 0) return std::nullopt;
  return std::string("lacks the capability ") + name + ", which it needs " + needed_for +
         ": run it as plain root, not in a container or under a wrapper that drops capabilities.";
}

// A class link (/sys/class/graphics/fbN/device, /sys/class/drm/cardN/device) that points at f.
std::optional<std::string> ClassDeviceOf(Os& os, const AdapterFunction& f, const std::string& dir,
                                         const std::string& prefix) {
  // Names are sorted as strings (fb10 before fb2), so the result does not depend on readdir order;
  // an unreadable class directory means no match.
  std::vector<std::string> names;
  if (os.ListDir(dir, names) != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n.rfind(prefix, 0) != 0) continue;
    std::string target;
    // Only the link's last component is compared with the function's name; entries without a
    // device link are skipped.
    if (os.Readlink(dir + "/" + n + "/device", target) == 0 && Basename(target) == f.name) return n;
  }
  return std::nullopt;
}

}  // namespace

// The active mode is the bracketed word: "none [integrity] confidentiality" gives "integrity".
std::string LockdownState(Os& os) {
  std::string text;
  if (ReadText(os, "/sys/kernel/security/lockdown", text) == 0) {
    const std::size_t open = text.find('[');
    const std::size_t close = text.find(']', open);
    if (open != std::string::npos && close != std::string::npos) return text.substr(open + 1, close - open - 1);
  }
  // securityfs is not always mounted: the boot option is the other place to look.
  if (ReadText(os, "/proc/cmdline", text) == 0) {
    // When both options appear, confidentiality is reported.
    if (HasWord(text, "lockdown=confidentiality")) return "confidentiality";
    if (HasWord(text, "lockdown=integrity")) return "integrity";
  }
  return "";
}

// Users are looked for in this order: a bound driver, a /proc/iomem claim overlapping a memory
// BAR, a frame-buffer class device, then a DRM card. The first one found yields the sentence.
std::optional<std::string> DrivenAdapter(Os& os, const AdapterFunction& f) {
  std::string target;
  if (os.Readlink(f.dir + "/driver", target) == 0) {
    const std::string driver = Basename(target);
    // The boot option takes the module's name, which need not be the driver's
    // (module bochs registers the driver bochs-drm): the driver's module link
    // names it; a built-in driver has none.
    std::string module_link;
    // If the driver has no module link, the driver's own name is used in modprobe.blacklist.
    const std::string module = os.Readlink(f.dir + "/driver/module", module_link) == 0 ? Basename(module_link) : driver;
    return "The adapter at " + f.name + " is driven by the kernel driver " + driver + ": boot with nomodeset " +
           "modprobe.blacklist=" + module + " " + FreeTheAdapter + ".";
  }
  std::string text;
  if (ReadText(os, "/proc/iomem", text) == 0) {
    for (const IomemEntry& e : ParseIomem(text)) {
      // The adapter's own entries and the host bridge windows ("PCI Bus ...") cover its BARs
      // without using them, so they are skipped.
      if (e.name == f.name || e.name.rfind("PCI Bus ", 0) == 0) continue;
      for (int i = 0; i < 6; ++i) {
        const KernelResource& r = f.res[static_cast<std::size_t>(i)];
        // Ranges are compared as inclusive: the entry 0xe0000000-0xe0ffffff overlaps the BAR
        // 0xe0800000-0xe08fffff; an entry that ends before the BAR starts does not.
        if (!r.present() || !r.is_mem() || e.end < r.start || e.start > r.end) continue;
        // 48 bytes hold two 16-digit hexadecimal numbers, the dash and the terminator (34 bytes).
        char range[48];
        std::snprintf(range, sizeof range, "%" PRIx64 "-%" PRIx64, e.start, e.end);
        return "The adapter at " + f.name + " is in use by " + e.name + ", which claims " + range +
               " in /proc/iomem: boot with nomodeset video=vesafb:off video=efifb:off " + FreeTheAdapter + ".";
      }
    }
  }
  if (auto fb = ClassDeviceOf(os, f, "/sys/class/graphics", "fb")) {
    return "The adapter at " + f.name + " carries the frame buffer " + *fb +
           ": boot with nomodeset video=vesafb:off video=efifb:off " + FreeTheAdapter + ".";
  }
  if (auto card = ClassDeviceOf(os, f, "/sys/class/drm", "card")) {
    return "The adapter at " + f.name + " carries the display device " + *card + ": boot with nomodeset " +
           FreeTheAdapter + ".";
  }
  return std::nullopt;
}

std::optional<std::string> Preflight(Os& os, const LinuxPort& port, const PreflightOptions& options) {
  if (os.EffectiveUid() != 0) {
    return "must run as root to reach the adapter: start it with sudo or from a root shell.";
  }
  // Capabilities that cannot be read count as none, so the first capability check below then
  // refuses.
  const std::uint64_t caps = EffectiveCapabilities(os).value_or(0);
  if (auto r = MissingCapability(caps, CapSysAdmin, "CAP_SYS_ADMIN", "for the adapter's configuration space")) return r;
  if (auto r = MissingCapability(caps, CapSysRawio, "CAP_SYS_RAWIO", "for /dev/mem")) return r;
  // CAP_SYS_BOOT is checked only when --reboot was asked for.
  if (options.reboot) {
    if (auto r = MissingCapability(caps, CapSysBoot, "CAP_SYS_BOOT", "to restart the computer with --reboot")) return r;
  }
  const std::string lockdown = LockdownState(os);
  // An unknown state ("") and "none" both let the run go on; the /dev/mem open below catches a
  // lockdown this misses.
  if (!lockdown.empty() && lockdown != "none") {
    return "The kernel is locked down (" + lockdown + ", usually by UEFI Secure Boot), which blocks direct PCI " +
           "access: disable Secure Boot in the firmware setup or boot a medium without it.";
  }
  // Exists follows links, and any failure, not only ENOENT, is reported as a kernel without
  // /dev/mem.
  if (os.Exists("/dev/mem") != 0) {
    return std::string("This kernel offers no /dev/mem (it was built without CONFIG_DEVMEM): boot a kernel that ") +
           "has it, such as the one of a Debian 12 live medium.";
  }
  // Lockdown shows nowhere else when securityfs is not mounted and Secure Boot,
  // not a boot option, locked the kernel; with CAP_SYS_RAWIO held, only lockdown
  // makes opening /dev/mem fail with EPERM. Opened for reading, mapped never.
  const int mem = os.Open("/dev/mem", O_RDONLY);
  // The descriptor is closed at once because only the open's error matters; errors other than
  // EPERM cause no refusal here.
  if (mem >= 0) (void)os.Close(mem);
  if (mem == -EPERM) {
    return std::string("The kernel is locked down (it refuses /dev/mem, usually because of UEFI Secure Boot), ") +
           "which blocks direct PCI access: disable Secure Boot in the firmware setup or boot a medium without it.";
  }
  for (const AdapterFunction& f : port.adapters()) {
    // An adapter is refused when it has no present resource at all, or when any present one lacks
    // its resourceN file; absent BARs need no file.
    bool any = false;
    bool missing = false;
    // Six BAR slots, resource0 to resource5.
    for (int i = 0; i < 6; ++i) {
      const KernelResource& r = f.res[static_cast<std::size_t>(i)];
      if (!r.present()) continue;
      any = true;
      if (os.Exists(f.dir + "/resource" + std::to_string(i)) != 0) missing = true;
    }
    if (!any || missing) {
      return "The kernel offers no resource files for the adapter at " + f.name +
             ": boot a kernel that has them, such as the one of a Debian 12 live medium.";
    }
    // Adapters are checked one by one, and the first one in use stops the scan.
    if (auto driven = DrivenAdapter(os, f)) return driven;
  }
  return std::nullopt;
}

// Both checks always run and each may add its warning; text is reused between them.
std::vector<std::string> PreflightWarnings(Os& os) {
  std::vector<std::string> warnings;
  std::string text;
  // The leading space makes the match fall on the hypervisor flag as a separate word in cpuinfo's
  // flags line.
  if ((ReadText(os, "/proc/cpuinfo", text) == 0 && text.find(" hypervisor") != std::string::npos) ||
      os.Exists("/sys/hypervisor/type") == 0) {
    warnings.emplace_back(
        "bbflash: this system runs under a hypervisor: timing is not guaranteed and the adapter may be emulated; "
        "update a real board on the bare machine.");
  }
  if (ReadText(os, "/proc/cmdline", text) == 0 && HasWord(text, "iomem=relaxed")) {
    warnings.emplace_back(
        "bbflash: the kernel was booted with iomem=relaxed, so /dev/mem no longer keeps drivers' memory apart.");
  }
  return warnings;
}

}  // namespace bbflash::linuxport
