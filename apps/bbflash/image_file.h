#pragma once
// The image an update writes: the one bbflash carries, or the file named with
// --image, read as a hostile file (no link followed, no FIFO or device, a size
// limit) and checked exactly as --check-image and the build check an image.
// Also the rule for an image built for another device ID than the adapter's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image_check/image_check.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

// The largest --image file read at all: far above the one size an image may
// have, so that a wrong file is named by its size rather than cut short.
inline constexpr std::size_t MaxImageFileBytes = std::size_t{1} << 20;

struct UpdateImage {
  std::optional<std::string> file;  // --image FILE; none: the carried image
  std::vector<std::uint8_t> bytes;  // the file's bytes (empty for the carried image)
  image::ImageFacts facts;
  std::string sha256;

  // The bytes the update writes.
  [[nodiscard]] std::span<const std::uint8_t> view() const;
  // "the image FILE" or "the carried image", for messages.
  [[nodiscard]] std::string Named() const;
};

// The carried image, or FILE read and checked; a refusal sentence (without
// the program's name) when the file cannot be used.
[[nodiscard]] std::optional<std::string> LoadUpdateImage(linuxport::Os& os, const std::optional<std::string>& file,
                                                         UpdateImage& out);

// An image whose device ID is not the adapter's is written only when someone
// said so: an answer on the terminal (asked: no refusal here), or
// --image-for-other-device. The sentence refusing it under --yes alone.
[[nodiscard]] std::optional<std::string> OtherDeviceRefusal(const UpdateImage& image, std::uint16_t adapter_device_id,
                                                            const std::string& adapter, bool yes,
                                                            bool image_for_other_device);

}  // namespace bbflash::linuxapp
