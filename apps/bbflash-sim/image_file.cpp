/*
 * Reads an option-ROM image file, capped at sim::MaxContentsBytes, and runs the build's
 * carried-image check on it, returning any read or check problem prefixed with the path.
 */
#include "bbflash-sim/image_file.h"

#include <utility>

#include "image_check/image_check.h"
#include "sim/file_read.h"

namespace bbflash::simrun {

std::optional<std::string> ReadImageFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
  sim::ReadResult read = sim::ReadRegularFile(path, sim::MaxContentsBytes);
  if (read.problem) return path.string() + ": " + *read.problem;
  const image::ImageFacts f = image::CheckCarriedImage(read.bytes);
  if (f.problem) return path.string() + ": " + *f.problem + "; bbflash cannot carry this image";
  bytes = std::move(read.bytes);
  return std::nullopt;
}

}  // namespace bbflash::simrun
