/*
 * Checks a candidate image in a fixed order (size, length byte, the image check, the PCI data
 * structure offset), returning at the first failure with its reason in problem; only an image past
 * all of these gets its device ID and any part number filled in.
 */
#include "image_check/image_check.h"

#include "image/option_rom.h"

namespace bbflash::image {

ImageFacts CheckCarriedImage(std::span<const std::uint8_t> img) {
  ImageFacts f;
  const std::string length = std::to_string(PayloadLength);
  if (img.size() != PayloadLength) {
    f.problem = "is " + std::to_string(img.size()) + " bytes, not " + length;
    return f;
  }
  f.declared_length = std::uint32_t{img[2]} * 512;
  // The limit is 53,248 / 512 = 104 units, so a length byte of 105 (53,760 bytes) is refused, with
  // declared_length already filled in.
  if (img[2] > PayloadLength / 512) {
    f.problem = "its length byte " + std::to_string(img[2]) + " declares more than " + length + " bytes";
    return f;
  }
  if (const int code = CheckImage(img.data()); code != 0) {
    std::string msg = CheckImageMessage(code);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    f.problem = "fails the image check (code " + std::to_string(code) + ": " + msg + ")";
    return f;
  }
  const std::uint32_t pci = PciDataOffset(img.data());
  if (pci == 0) {
    f.problem = "has no PCI data structure (offset at 0x18 is 0)";
    return f;
  }
  // The structure's first 8 bytes must lie within the image before ImageDeviceId reads from it.
  if (pci + 8 > PayloadLength) {
    f.problem = "its PCI data structure lies beyond the image";
    return f;
  }
  f.device_id = ImageDeviceId(img.data());
  char text[16] = {};
  if (FindPartNumber(img.data(), PayloadLength, text) == 0) f.part_number = std::string(text);
  return f;
}

}  // namespace bbflash::image
