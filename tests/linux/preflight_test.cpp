// The checks before anything touches the bus: each refusal is one sentence,
// exactly as tested here; a clean system passes; warnings do not stop the run.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "linux/rig.h"
#include "platform/linux/preflight.h"

namespace bbflash::linuxtest {
namespace {

using linuxport::Mode;
using linuxport::Preflight;
using linuxport::PreflightOptions;

// Sysfs directory of the one adapter each rig adds; the expected refusals below name it by its
// address 0000:01:00.0.
constexpr const char* Dir = "/sys/bus/pci/devices/0000:01:00.0";
// The tail shared by every refusal about a driver, frame buffer or display device. Each of those
// cases appends it to its own first part.
constexpr const char* Free =
    "so that nothing but the text console uses it, then run bbflash again.";

// An untouched fake tree with one adapter must give neither a refusal nor a warning. The reboot
// option is set, so the default capabilities must include the one --reboot needs.
TEST(LinuxPreflight, ACleanSystemPasses) {
  Rig rig;
  rig.root.Add(Fn(1));
  auto& port = rig.Start(Mode::ReadOnly);
  EXPECT_EQ(Preflight(rig.os, port, PreflightOptions{true}), std::nullopt);
  EXPECT_TRUE(linuxport::PreflightWarnings(rig.os).empty());
}

// Each case changes one thing in an otherwise clean tree and expects exactly one sentence. The
// capability cases rewrite the CapEff line of /proc/self/status with a mask that the preflight
// parses.
TEST(LinuxPreflight, EveryRefusalIsOnePlainSentence) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    bool reboot;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"not root", [](Rig& r) { r.os.uid = 1000; }, false,
       "must run as root to reach the adapter: start it with sudo or from a root shell."},
      {"no CAP_SYS_ADMIN", [](Rig& r) { r.root.Write("/proc/self/status", "CapEff:\t000001ffffdfffff\n"); }, false,
       "lacks the capability CAP_SYS_ADMIN, which it needs for the adapter's configuration space: run it "
       "as plain root, not in a container or under a wrapper that drops capabilities."},
      {"no CAP_SYS_RAWIO", [](Rig& r) { r.root.Write("/proc/self/status", "CapEff:\t000001fffffdffff\n"); }, false,
       "lacks the capability CAP_SYS_RAWIO, which it needs for /dev/mem: run it as plain root, not in a "
       "container or under a wrapper that drops capabilities."},
      {"no CAP_SYS_BOOT with --reboot",
       [](Rig& r) { r.root.Write("/proc/self/status", "CapEff:\t000001ffffbfffff\n"); }, true,
       "lacks the capability CAP_SYS_BOOT, which it needs to restart the computer with --reboot: run it "
       "as plain root, not in a container or under a wrapper that drops capabilities."},
      {"locked down (securityfs)",
       [](Rig& r) { r.root.Write("/sys/kernel/security/lockdown", "none [integrity] confidentiality\n"); }, false,
       "The kernel is locked down (integrity, usually by UEFI Secure Boot), which blocks direct PCI access: "
       "disable Secure Boot in the firmware setup or boot a medium without it."},
      {"locked down (boot option)",
       [](Rig& r) { r.root.Write("/proc/cmdline", "root=/dev/sda1 lockdown=confidentiality quiet\n"); }, false,
       "The kernel is locked down (confidentiality, usually by UEFI Secure Boot), which blocks direct PCI access: "
       "disable Secure Boot in the firmware setup or boot a medium without it."},
      {"locked down, told only by /dev/mem (Secure Boot, no securityfs)",
       [](Rig& r) { r.os.Fail(Call::Open, "/dev/mem", EPERM); }, false,
       "The kernel is locked down (it refuses /dev/mem, usually because of UEFI Secure Boot), which blocks direct "
       "PCI access: disable Secure Boot in the firmware setup or boot a medium without it."},
      {"no /dev/mem", [](Rig& r) { std::remove(r.root.At("/dev/mem").c_str()); }, false,
       "This kernel offers no /dev/mem (it was built without CONFIG_DEVMEM): boot a kernel that has it, such as "
       "the one of a Debian 12 live medium."},
      {"no resource files", [](Rig& r) { std::remove(r.root.At(std::string(Dir) + "/resource2").c_str()); }, false,
       "The kernel offers no resource files for the adapter at 0000:01:00.0: boot a kernel that has them, such as "
       "the one of a Debian 12 live medium."},
      {"a kernel driver",
       [](Rig& r) {
         // The driver is named by the last part of the device's driver link.
         r.root.MakeDir("/sys/bus/pci/drivers/mirefb");
         r.root.Symlink("../../../bus/pci/drivers/mirefb", std::string(Dir) + "/driver");
       },
       false,
       std::string("The adapter at 0000:01:00.0 is driven by the kernel driver mirefb: boot with nomodeset "
                   "modprobe.blacklist=mirefb ") + Free},
      {"a kernel driver of a module with another name",
       [](Rig& r) {
         // The module link under the driver's directory gives the module name, bochs. The
         // blacklist in the sentence uses that name, while the sentence itself names the driver,
         // bochs-drm.
         r.root.MakeDir("/sys/module/bochs");
         r.root.MakeDir("/sys/bus/pci/drivers/bochs-drm");
         r.root.Symlink("../../../../module/bochs", "/sys/bus/pci/drivers/bochs-drm/module");
         r.root.Symlink("../../drivers/bochs-drm", std::string(Dir) + "/driver");  // resolves in the fake tree
       },
       false,
       std::string("The adapter at 0000:01:00.0 is driven by the kernel driver bochs-drm: boot with nomodeset "
                   "modprobe.blacklist=bochs ") + Free},
      {"a firmware frame buffer in /proc/iomem",
       [](Rig& r) {
         // Indentation is what nests vesafb inside the adapter's range. The refusal quotes that
         // nested range, d0000000-d02fffff, not the adapter's whole range.
         r.root.Write("/proc/iomem", "00100000-3fffffff : System RAM\nc0000000-febfffff : PCI Bus 0000:00\n"
                                     "  d0000000-d0ffffff : 0000:01:00.0\n    d0000000-d02fffff : vesafb\n");
       },
       false,
       std::string("The adapter at 0000:01:00.0 is in use by vesafb, which claims d0000000-d02fffff in /proc/iomem: "
                   "boot with nomodeset video=vesafb:off video=efifb:off ") + Free},
      {"a frame buffer device",
       [](Rig& r) { r.root.Symlink("../../../0000:01:00.0", "/sys/class/graphics/fb0/device"); }, false,
       std::string("The adapter at 0000:01:00.0 carries the frame buffer fb0: boot with nomodeset "
                   "video=vesafb:off video=efifb:off ") + Free},
      {"a display (DRM) device",
       [](Rig& r) { r.root.Symlink("../../../0000:01:00.0", "/sys/class/drm/card0/device"); }, false,
       std::string("The adapter at 0000:01:00.0 carries the display device card0: boot with nomodeset ") + Free},
  };
  // A fresh rig for each case keeps one case's arrangement out of the next.
  for (const Case& c : cases) {
    Rig rig;
    rig.root.Add(Fn(1));
    // The tree is changed before Start, so the port sees the changed tree when it starts.
    c.arrange(rig);
    auto& port = rig.Start(Mode::ReadOnly);
    // Only the CAP_SYS_BOOT case asks for a reboot, so only that case can be refused for missing
    // CAP_SYS_BOOT.
    const auto refusal = Preflight(rig.os, port, PreflightOptions{c.reboot});
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(refusal.has_value()) << c.what;
    EXPECT_EQ(*refusal, c.told) << c.what;
    // A refusal must come before anything is opened for writing.
    EXPECT_FALSE(rig.os.OpenedForWriting()) << c.what;
  }
}

// Frame buffer and DRM links count only when they resolve to this adapter. Here both point at
// 0000:00:02.0, so nothing is refused.
TEST(LinuxPreflight, AFrameBufferOfAnotherDeviceIsNotThisAdapters) {
  Rig rig;
  rig.root.Add(Fn(1));
  rig.root.Symlink("../../../0000:00:02.0", "/sys/class/graphics/fb0/device");
  rig.root.Symlink("../../../0000:00:02.0", "/sys/class/drm/card0/device");
  auto& port = rig.Start(Mode::ReadOnly);
  EXPECT_EQ(Preflight(rig.os, port, PreflightOptions{}), std::nullopt);
}

// One warning each comes from the hypervisor flag in /proc/cpuinfo and from iomem=relaxed on the
// command line. The vector comparison also fixes their order: the hypervisor warning first.
TEST(LinuxPreflight, AHypervisorAndRelaxedIomemAreWarnedAbout) {
  Rig rig;
  rig.root.Write("/proc/cpuinfo", "flags\t\t: fpu vme hypervisor lahf_lm\n");
  rig.root.Write("/proc/cmdline", "root=/dev/sda1 iomem=relaxed\n");
  const std::vector<std::string> expected = {
      "bbflash: this system runs under a hypervisor: timing is not guaranteed and the adapter may be emulated; "
      "update a real board on the bare machine.",
      "bbflash: the kernel was booted with iomem=relaxed, so /dev/mem no longer keeps drivers' memory apart."};
  EXPECT_EQ(linuxport::PreflightWarnings(rig.os), expected);
}

// The bracketed word of the securityfs file wins even over a quiet command line. Without that
// file, a lockdown= boot option is used, and with neither the state is the empty string.
TEST(LinuxPreflight, LockdownStateIsReadFromSecurityfsOrTheBootOptions) {
  struct Case {
    const char* file;     // nullptr: no securityfs
    const char* cmdline;
    const char* state;
  };
  const Case cases[] = {
      {"[none] integrity confidentiality\n", "quiet\n", "none"},
      {"none integrity [confidentiality]\n", "quiet\n", "confidentiality"},
      {nullptr, "lockdown=integrity\n", "integrity"},
      {nullptr, "quiet\n", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Leaving the file unwritten is how a missing securityfs is modelled.
    if (c.file != nullptr) rig.root.Write("/sys/kernel/security/lockdown", c.file);
    rig.root.Write("/proc/cmdline", c.cmdline);
    EXPECT_EQ(linuxport::LockdownState(rig.os), c.state);
  }
}

}  // namespace
}  // namespace bbflash::linuxtest
