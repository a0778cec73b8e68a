#pragma once
// --trace FILE: checked before anything runs (a regular file or a new name;
// never a link, a FIFO, a device or a directory, nor under a directory link), opened only once the
// preflight has passed, and written so that no write system call falls inside
// a timed page load: the lines are held in memory and go out when the
// platform reaches a point where a delay does no harm (LinuxPort calls
// Persist there: a wait, a configuration access, a mapping).

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/trace.h"

namespace bbflash::linuxapp {

// What is wrong with `path` as the trace file; nullopt when it may be written.
[[nodiscard]] std::optional<std::string> TraceFileProblem(const std::string& path);

// A trace that holds its lines until Open, then writes to the file.
class DeferredTrace final : public common::TraceSink {
 public:
  explicit DeferredTrace(std::string path) : path_(std::move(path)) {}
  ~DeferredTrace() override;
  DeferredTrace(const DeferredTrace&) = delete;
  DeferredTrace& operator=(const DeferredTrace&) = delete;

  // Creates the file (O_EXCL for a new name; every directory of its path and
  // the file itself opened without following a link; checked a regular file
  // with one name; locked with flock before anything of it is cut, so that a
  // second run naming the same file is refused and leaves it whole) and writes
  // what was held; a refusal on failure.
  [[nodiscard]] std::optional<std::string> Open();

  void Line(common::Nanos time, std::string_view op, std::string_view target, std::string_view width,
            std::string_view value) override;
  void Access(common::Nanos time, std::string_view op, std::string_view space, std::uint32_t address,
              unsigned width, std::uint32_t value) override;
  void Persist() override;

  // Writes out what is left and closes the file; the line saying so when any
  // of the trace did not reach it (a full disk, a short write, a failed
  // close). Nothing to say for a trace never opened.
  [[nodiscard]] std::optional<std::string> Close();

 private:
  std::string path_;
  common::StringTrace held_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<common::FileTrace> out_;
  bool failed_ = false;  // the held lines could not be written when the file was opened
};

}  // namespace bbflash::linuxapp
