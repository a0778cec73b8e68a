#pragma once
// --image FILE: an option-ROM image the run writes instead of the carried one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bbflash::simrun {

// Reads FILE into `bytes` when the build would carry it; otherwise what is
// wrong ("FILE: ..."): it cannot be read, or the build's reason for refusing
// it. `bytes` is left alone on failure.
[[nodiscard]] std::optional<std::string> ReadImageFile(const std::filesystem::path& path,
                                                       std::vector<std::uint8_t>& bytes);

}  // namespace bbflash::simrun
