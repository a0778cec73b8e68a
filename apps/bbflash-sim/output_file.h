#pragma once
// Files bbflash-sim writes (--result, --trace): checked before the run, so a
// path it cannot write is found before the update, not after it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bbflash::simrun {

// What is wrong with `path` as a file to write: an empty path, a directory, a
// FIFO or device, a file of the kernel's (/proc, /sys), a dangling symbolic
// link, no permission, no such directory.
// "-" (standard output) is always fine.
[[nodiscard]] std::optional<std::string> OutputFileProblem(const std::filesystem::path& path);

// A file bbflash-sim reads or keeps, by what it is to the user ("--machine",
// "--state", ...).
struct NamedInput {
  std::string what;
  std::filesystem::path path;
};

// What is wrong with writing `path` next to these inputs: it is one of them
// (the same file by device and inode, whatever the path), or it lies in a
// directory whose files the run keeps (the state directory). "-" never is.
[[nodiscard]] std::optional<std::string> OutputClash(const std::filesystem::path& path,
                                                     const std::vector<NamedInput>& inputs,
                                                     const std::vector<NamedInput>& kept_dirs);

// Whether two outputs name the same file, whether it exists or not: the same
// path once made absolute and normal (links resolved as far as they exist), or
// the same file by device and inode. "-" names no file.
[[nodiscard]] bool SameOutput(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes `text` to `path` ("-": standard output) through a new file beside it,
// flushed and renamed into place (a link at `path` is replaced, not followed);
// an error text on failure, and then `path` holds what it held. `replace`
// false: a file already at `path` is kept and the write fails.
[[nodiscard]] std::optional<std::string> WriteOutputFile(const std::filesystem::path& path, std::string_view text,
                                                         bool replace = true);

}  // namespace bbflash::simrun
