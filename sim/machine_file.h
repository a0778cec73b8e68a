#pragma once
// Machine files: a simulated PC described in TOML. Every mistake (an unknown
// key, a wrong type, a value out of range, a part the catalogue does not know)
// is an error naming the file, line and key; nothing runs then.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/machine_config.h"

namespace bbflash::sim {

// "FILE:LINE: KEY: what" (KEY is a path such as adapter[1].faults.hang).
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks a machine file; throws MachineFileError.
[[nodiscard]] MachineConfig LoadMachineFile(const std::filesystem::path& path);

// The same for a text; `origin` names it in messages, and files it names
// (contents = ...) are looked up beside it.
[[nodiscard]] MachineConfig ParseMachineText(std::string_view text, const std::filesystem::path& origin);

// BARs of the adapter at `index` when its machine leaves them out: distinct,
// valid, at or above 1 MiB.
[[nodiscard]] std::uint32_t DefaultFrameBufferBar(std::size_t index);
[[nodiscard]] std::uint32_t DefaultIoBar(std::size_t index);
[[nodiscard]] std::uint32_t DefaultRegisterBar(std::size_t index);

// The most adapters a machine may have.
inline constexpr std::size_t MaxAdapters = 16;
// The last PCI bus the updater scans for its adapters.
inline constexpr std::int64_t MaxAdapterBus = 7;

}  // namespace bbflash::sim
