#pragma once
// Files bbflash-sim writes (--result, --trace): checked before the run, so a
// path it cannot write is found before the update, not after it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bbflash::simrun {

// What is wrong with `path` as a file to write: an empty path, a directory, a
// FIFO or device, a dangling symbolic link, no permission, no such directory.
// "-" (standard output) is always fine.
[[nodiscard]] std::optional<std::string> OutputFileProblem(const std::filesystem::path& path);

// Writes `text` to `path` ("-": standard output); an error text on failure.
[[nodiscard]] std::optional<std::string> WriteOutputFile(const std::filesystem::path& path, std::string_view text);

}  // namespace bbflash::simrun
