// Checks an option-ROM image the way the build does before carrying it:
//
//   check_option_rom INPUT           says what is wrong, or prints the image's
//                                    part number, device ID, declared length
//                                    and SHA-256
//   check_option_rom INPUT OUTPUT    the same, and copies the image to OUTPUT
//                                    when it is fit (the build's use)
//
// The image must be exactly 53,248 bytes, declare a length that fits in them,
// pass the image check within that length and have a PCI data structure inside
// the image (image_check/image_check.h). Exit status 0 fit, 1 not, 2 usage.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "image_check/image_check.h"
#include "sim/file_read.h"
#include "common/sha256.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: check_option_rom INPUT [OUTPUT]\n");
    return 2;
  }
  const std::string in = argv[1];
  if (argc == 3) std::remove(argv[2]);  // never leave a stale copy behind

  // A regular file, read with a cap: a device or a FIFO named by mistake
  // neither hangs nor exhausts the build.
  const bbflash::sim::ReadResult read = bbflash::sim::ReadRegularFile(in, bbflash::sim::MaxContentsBytes);
  if (read.problem) {
    std::fprintf(stderr, "check_option_rom: %s: %s\n", in.c_str(), read.problem->c_str());
    return 1;
  }
  const std::vector<std::uint8_t>& img = read.bytes;
  const bbflash::image::ImageFacts facts = bbflash::image::CheckCarriedImage(img);
  if (facts.problem) {
    std::fprintf(stderr, "check_option_rom: %s: %s; BBFLASH_PAYLOAD must name a valid 53248-byte option-ROM image\n",
                 in.c_str(), facts.problem->c_str());
    return 1;
  }
  if (argc == 2) {
    std::printf("%s: bbflash can carry this image\npart number: %s\ndevice ID: 0x%04X\ndeclared length: %u bytes\n"
                "SHA-256: %s\n",
                in.c_str(), facts.part_number.value_or("n/a (no \"907-\" in the product text)").c_str(),
                facts.device_id, facts.declared_length, bbflash::common::Sha256Hex(img).c_str());
    return 0;
  }
  const std::string out = argv[2];
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  o.close();
  if (!o) {
    std::fprintf(stderr, "check_option_rom: %s: cannot be written\n", out.c_str());
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
