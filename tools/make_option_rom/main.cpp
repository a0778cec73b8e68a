// Writes the option-ROM image bbflash carries (or the older image a simulated
// board holds): 53,248 bytes with a PCI data structure, an information block
// that points at a product text, varied filler and a zero 8-bit sum.
//
//   make_option_rom OUTPUT PRODUCT_TEXT SEED
//
// PRODUCT_TEXT should hold the part number ("907-..."); SEED (decimal or 0x...)
// picks the filler.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/device_ids.h"
#include "image/option_rom.h"

namespace {

constexpr std::uint32_t ImageLength = bbflash::image::PayloadLength;  // 53,248
constexpr std::uint8_t LengthUnits = ImageLength / 512;                // 104
constexpr std::uint16_t PciDataAt = 0x0060;
constexpr std::uint16_t InfoBlockAt = 0x0080;
constexpr std::uint16_t ProductTextAt = 0x0100;
constexpr std::size_t MaxProductText = 0x200 - ProductTextAt - 1;
constexpr std::uint32_t FillerFrom = 0x0200;
constexpr std::uint32_t ClassDisplayVga = 0x030000;

void Put16(std::vector<std::uint8_t>& img, std::uint32_t at, std::uint16_t v) {
  img[at] = static_cast<std::uint8_t>(v);
  img[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// xorshift32: a fixed, portable sequence for a given seed.
std::uint32_t Next(std::uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

std::vector<std::uint8_t> BuildImage(const std::string& product, std::uint32_t seed) {
  std::vector<std::uint8_t> img(ImageLength, 0x00);
  img[0] = 0x55;
  img[1] = 0xAA;
  img[2] = LengthUnits;
  img[3] = 0xCB;  // entry point: retf, the image initialises nothing
  Put16(img, 0x18, PciDataAt);
  Put16(img, 0x48, InfoBlockAt);

  // PCI data structure.
  std::memcpy(&img[PciDataAt], "PCIR", 4);
  Put16(img, PciDataAt + 0x04, bbflash::AdapterVendorId);
  Put16(img, PciDataAt + 0x06, bbflash::DevA);
  Put16(img, PciDataAt + 0x0A, 0x18);  // structure length
  img[PciDataAt + 0x0C] = 0;           // structure revision
  img[PciDataAt + 0x0D] = static_cast<std::uint8_t>(ClassDisplayVga);
  img[PciDataAt + 0x0E] = static_cast<std::uint8_t>(ClassDisplayVga >> 8);
  img[PciDataAt + 0x0F] = static_cast<std::uint8_t>(ClassDisplayVga >> 16);
  Put16(img, PciDataAt + 0x10, LengthUnits);
  Put16(img, PciDataAt + 0x12, 0x0001);  // code revision
  img[PciDataAt + 0x14] = 0;             // code type: x86
  img[PciDataAt + 0x15] = 0x80;          // last image

  // Information block: its +0x12 word points at the product text.
  std::memcpy(&img[InfoBlockAt], "bbflash info", 12);
  Put16(img, InfoBlockAt + 0x12, ProductTextAt);
  std::memcpy(&img[ProductTextAt], product.data(), product.size());  // NUL follows

  // Filler up to the last byte, which balances the sum.
  std::uint32_t s = seed != 0 ? seed : 0x9E3779B9u;
  for (std::uint32_t i = FillerFrom; i + 1 < ImageLength; ++i) {
    img[i] = static_cast<std::uint8_t>(Next(s) >> 24);
  }
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i + 1 < ImageLength; ++i) {
    sum = static_cast<std::uint8_t>(sum + img[i]);
  }
  img[ImageLength - 1] = static_cast<std::uint8_t>(0x100 - sum);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_option_rom OUTPUT PRODUCT_TEXT SEED\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::string product = argv[2];
  char* end = nullptr;
  const unsigned long seed = std::strtoul(argv[3], &end, 0);
  if (end == argv[3] || *end != '\0') {
    std::fprintf(stderr, "make_option_rom: SEED '%s' is not a number\n", argv[3]);
    return 2;
  }
  if (product.empty() || product.size() > MaxProductText || product.find('\0') != std::string::npos) {
    std::fprintf(stderr, "make_option_rom: PRODUCT_TEXT must hold 1 to %zu characters\n", MaxProductText);
    return 2;
  }
  const std::vector<std::uint8_t> img = BuildImage(product, static_cast<std::uint32_t>(seed));

  // The image must read back as intended.
  char part[14] = {};
  if (bbflash::image::CheckImage(img.data()) != 0 || bbflash::image::PciDataOffset(img.data()) == 0 ||
      bbflash::image::ImageDeviceId(img.data()) != bbflash::DevA ||
      bbflash::image::FindPartNumber(img.data(), ImageLength, part) != 0) {
    std::fprintf(stderr, "make_option_rom: the image does not pass its own checks (part number "
                         "starting \"907-\" missing from the product text?)\n");
    return 1;
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  f.close();
  if (!f) {
    std::fprintf(stderr, "make_option_rom: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
