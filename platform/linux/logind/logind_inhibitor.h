#pragma once
// A logind inhibitor lock through libsystemd's sd-bus: while its descriptor is
// open, the system neither sleeps nor shuts down nor goes idle (logind's
// Inhibit, mode "block"). Kept apart from the rest of the platform so that a
// build without libsystemd (the static one of the QEMU guest tests) does
// without it.

#include <string>

namespace bbflash::linuxport {

// The lock's descriptor (close it to release), or a negative errno with a
// clause saying why in *why (logind not running, no system bus, refused).
[[nodiscard]] int TakeLogindInhibitor(const std::string& who, const std::string& why_lock, std::string* why);

}  // namespace bbflash::linuxport
