#pragma once
// What a run is about to change on the adapters outside their flash, written
// down before it changes it: the configuration words the access setup
// relocates (the ROM BAR, BAR 0, the command word) and the driver_override it
// sets to "none", as they were. The record (bbflash-held-config.rec, in the
// record store beside the recovery records) goes once the run has put them
// all back; a run killed meanwhile (SIGKILL, which no handler sees) leaves it,
// and the next run finds in it what to put back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bbflash::linuxport {

inline constexpr const char* HeldConfigRecord = "bbflash-held-config";

struct HeldFunction {
  std::string name;  // "0000:01:00.0"
  std::uint32_t rom_bar = 0;
  std::uint32_t bar0 = 0;
  std::uint16_t command = 0;
  std::string driver_override;  // as it was, without the newline; "" for none
};

// What was held, on which boot of the machine (the kernel's boot_id): after a
// restart the firmware has set the adapters up afresh and the record no
// longer says anything about them.
struct HeldConfig {
  std::string boot;
  std::vector<HeldFunction> functions;
};

[[nodiscard]] std::vector<std::uint8_t> EncodeHeldConfig(const HeldConfig& held);
// nullopt when the bytes are not such a record.
[[nodiscard]] std::optional<HeldConfig> DecodeHeldConfig(const std::vector<std::uint8_t>& bytes);
// The kernel's boot_id ("" where it cannot be read).
inline constexpr const char* BootIdPath = "/proc/sys/kernel/random/boot_id";

// What a function shows now against what the record holds, as the phrase
// "BAR 0 at 0x80000000 (was 0xE0000000), driver_override \"none\" (was none)";
// "" when nothing differs.
struct FunctionNow {
  std::uint32_t rom_bar = 0;
  std::uint32_t bar0 = 0;
  std::uint16_t command = 0;
  std::string driver_override;  // without the newline; "" for none ("(null)")
};
[[nodiscard]] std::string HeldDifferences(const HeldFunction& was, const FunctionNow& now);

}  // namespace bbflash::linuxport
