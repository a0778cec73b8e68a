/*
 * Loads the image an update writes and applies the device-ID rule. LoadUpdateImage resets the
 * UpdateImage and reads the --image file if one was named. It then checks whichever bytes view()
 * returns (the file's, or the carried payload) and records their SHA-256 only when the check
 * passes. OtherDeviceRefusal decides whether an image for another device ID may be written under
 * --yes.
 */
#include "bbflash/image_file.h"

#include <cstdio>

#include "common/sha256.h"
#include "image/payload.h"
#include "platform/linux/backup.h"

namespace bbflash::linuxapp {
namespace {

std::string Hex4(std::uint16_t v) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%04X", v);
  return t;
}

}  // namespace

std::span<const std::uint8_t> UpdateImage::view() const {
  return file ? std::span<const std::uint8_t>(bytes) : image::PayloadImage();
}

std::string UpdateImage::Named() const { return file ? "the image " + *file : std::string("the carried image"); }

std::optional<std::string> LoadUpdateImage(linuxport::Os& os, const std::optional<std::string>& file,
                                           UpdateImage& out) {
  // Resetting first means no bytes, facts or hash from an earlier load survive a refusal.
  out = UpdateImage{};
  out.file = file;
  if (file) {
    if (file->empty()) return std::string("--image names no file: nothing was written.");
    if (auto e = linuxport::ReadWholeFile(os, *file, MaxImageFileBytes, out.bytes)) {
      return "--image " + *e + ": nothing was written.";
    }
  }
  // The check goes through view(), so the carried image passes through the same check as a file.
  out.facts = image::CheckCarriedImage(out.view());
  if (out.facts.problem) {
    return (file ? "--image " + *file : out.Named()) + ": " + *out.facts.problem + "; bbflash cannot write this image: nothing was written.";
  }
  out.sha256 = common::Sha256Hex(out.view());
  return std::nullopt;
}

std::optional<std::string> OtherDeviceRefusal(const UpdateImage& image, std::uint16_t adapter_device_id,
                                              const std::string& adapter, bool yes, bool image_for_other_device) {
  // A refusal comes only when the IDs differ, --yes was given and --image-for-other-device was
  // not. Without --yes, the terminal question decides instead.
  if (image.facts.device_id == adapter_device_id || image_for_other_device || !yes) return std::nullopt;
  return image.Named() + " is built for device ID " + Hex4(image.facts.device_id) + ", the adapter at " + adapter +
         " is " + Hex4(adapter_device_id) +
         ": --yes alone does not write it (answer the question on a terminal, or add --image-for-other-device): "
         "nothing was written.";
}

}  // namespace bbflash::linuxapp
