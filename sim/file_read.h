#pragma once
// Reading a file the user named, safely: only a regular file (a symbolic link
// to one is fine), never a directory, FIFO or device; no more than a cap; the
// kind and size are judged on the opened descriptor, so what is read is what
// was checked.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bbflash::sim {

// The file's bytes, or what is wrong with it ("is a directory", "is a FIFO",
// "is larger than N bytes", "does not exist", "is a dangling symbolic link",
// "cannot be read: <reason>", "the path is empty"). The text never names the
// path; callers prefix it.
struct ReadResult {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> problem;
};

[[nodiscard]] ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t cap);

// What is wrong with `path` as a file to read (kind, size, permission), without
// reading it; nullopt when it looks fine.
[[nodiscard]] std::optional<std::string> InputFileProblem(const std::filesystem::path& path, std::size_t cap);

// The most a machine file or a contents image may hold (far above any part).
inline constexpr std::size_t MaxMachineFileBytes = 1u << 20;
inline constexpr std::size_t MaxContentsBytes = 16u << 20;

}  // namespace bbflash::sim
