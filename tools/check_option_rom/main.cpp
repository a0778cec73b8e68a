// Checks a board vendor's option-ROM image before the build carries it, and
// copies it to the build tree only when it is fit:
//
//   check_option_rom INPUT OUTPUT
//
// The image must be exactly 53,248 bytes, declare a length that fits in them,
// pass the image check within that length and have a PCI data structure whose
// device ID lies inside the image.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/option_rom.h"

namespace {

constexpr std::uint32_t ImageLength = bbflash::image::PayloadLength;

int Reject(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "check_option_rom: %s: %s; the updater cannot carry this image\n", path.c_str(),
               why.c_str());
  std::remove(path.c_str());  // never leave a stale copy behind
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: check_option_rom INPUT OUTPUT\n");
    return 2;
  }
  const std::string in = argv[1];
  const std::string out = argv[2];
  std::remove(out.c_str());

  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "check_option_rom: %s: cannot be read\n", in.c_str());
    return 1;
  }
  const std::vector<std::uint8_t> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto reject = [&](const std::string& why) {
    std::fprintf(stderr, "check_option_rom: %s: %s; BBFLASH_PAYLOAD must name a valid 53248-byte option-ROM image\n",
                 in.c_str(), why.c_str());
    return 1;
  };
  if (img.size() != ImageLength) {
    return reject("is " + std::to_string(img.size()) + " bytes, not 53248");
  }
  if (img[2] > ImageLength / 512) {
    return reject("its length byte " + std::to_string(img[2]) + " declares more than 53248 bytes");
  }
  if (const int code = bbflash::image::CheckImage(img.data()); code != 0) {
    std::string msg = bbflash::image::CheckImageMessage(code);
    while (!msg.empty() && msg.back() == '\n') {
      msg.pop_back();
    }
    return reject("fails the image check (code " + std::to_string(code) + ": " + msg + ")");
  }
  const std::uint32_t pci = bbflash::image::PciDataOffset(img.data());
  if (pci == 0) {
    return reject("has no PCI data structure (offset at 0x18 is 0)");
  }
  if (pci + 8 > ImageLength) {
    return reject("its PCI data structure lies beyond the image");
  }

  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  o.close();
  if (!o) {
    return Reject(out, "cannot be written");
  }
  return 0;
}
