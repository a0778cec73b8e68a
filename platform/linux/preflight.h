#pragma once
// The checks made before anything touches the bus. Each refusal is one plain
// sentence saying what to do; the app prints it and ends with status 2.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_port.h"
#include "platform/linux/os.h"

namespace bbflash::linuxport {

struct PreflightOptions {
  bool reboot = false;  // --reboot: CAP_SYS_BOOT is needed too
};

// Root, capabilities, kernel lockdown, /dev/mem, the adapters' resource files,
// and no adapter driven by a kernel driver or a firmware frame buffer. Reads
// only; nullopt when an update may go ahead. `port` must have been Start()ed.
[[nodiscard]] std::optional<std::string> Preflight(Os& os, const LinuxPort& port, const PreflightOptions& options);

// Why this adapter is in use by the kernel, with the boot options that free it;
// nullopt when nothing but (at most) the legacy text console uses it.
[[nodiscard]] std::optional<std::string> DrivenAdapter(Os& os, const AdapterFunction& f);

// Things worth saying that do not stop the run: a hypervisor, iomem=relaxed.
[[nodiscard]] std::vector<std::string> PreflightWarnings(Os& os);

// "none", "integrity", "confidentiality", or "" when the kernel does not say.
[[nodiscard]] std::string LockdownState(Os& os);

}  // namespace bbflash::linuxport
