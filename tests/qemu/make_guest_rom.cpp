// Turns an option-ROM image of ours into the expansion ROM of the QEMU guest's
// standard VGA device:
//
//   make_guest_rom INPUT OUTPUT [SIZE]
//
// - the PCI data structure names the emulated VGA (1234:1111), so the guest's
//   firmware accepts the ROM as the boot display's BIOS and runs it;
// - the entry point stores 0x99 into byte 0x40 of its own copy before it
//   returns, the way a display BIOS changes its shadow at start-up, so the
//   kernel's `rom` file (which shows that shadow) and the ROM itself differ at
//   one known byte;
// - the checksum is balanced again and the file padded with 0xFF to SIZE
//   (0x20000 unless given; a power of two of at least 64 KiB): QEMU sizes the
//   ROM BAR to the file, and the padding makes every byte behind the BAR a
//   known one. 128 KiB, a whole window, lets the ROM be read at its own
//   address: the kernel records the boot display's ROM as its 128 KiB shadow
//   (0xC0000-0xDFFFF), so the platform takes the ROM BAR to be that long and
//   refuses to switch on a smaller one with another BAR in the 128 KiB from its
//   start; a 64 KiB ROM shows that refusal and the relocation that follows.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "image/option_rom.h"

namespace {

constexpr std::uint16_t GuestVgaVendor = 0x1234;
constexpr std::uint16_t GuestVgaDevice = 0x1111;
constexpr std::uint32_t DefaultRomBarSize = 0x20000;
constexpr std::uint32_t ShadowMarkAt = 0x40;
constexpr std::uint8_t ShadowMark = 0x99;

// mov byte [cs:0x0040], 0x99 ; retf
constexpr std::uint8_t EntryCode[] = {0x2E, 0xC6, 0x06, 0x40, 0x00, ShadowMark, 0xCB};

void Put16(std::vector<std::uint8_t>& img, std::uint32_t at, std::uint16_t v) {
  img[at] = static_cast<std::uint8_t>(v);
  img[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_guest_rom INPUT OUTPUT [SIZE]\n");
    return 2;
  }
  std::uint32_t rom_bar_size = DefaultRomBarSize;
  if (argc == 4) {
    char* end = nullptr;
    rom_bar_size = static_cast<std::uint32_t>(std::strtoul(argv[3], &end, 0));
    if (end == argv[3] || *end != '\0' || rom_bar_size < 0x10000 || (rom_bar_size & (rom_bar_size - 1)) != 0) {
      std::fprintf(stderr, "make_guest_rom: SIZE must be a power of two of at least 0x10000\n");
      return 2;
    }
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (img.size() != bbflash::image::PayloadLength || bbflash::image::CheckImage(img.data()) != 0) {
    std::fprintf(stderr, "make_guest_rom: %s is not a valid %u-byte option-ROM image\n", argv[1],
                 static_cast<unsigned>(bbflash::image::PayloadLength));
    return 1;
  }
  const std::uint16_t pcir = bbflash::image::PciDataOffset(img.data());
  if (pcir == 0) {
    std::fprintf(stderr, "make_guest_rom: %s has no PCI data structure\n", argv[1]);
    return 1;
  }
  // The entry code must land on bytes the image leaves empty.
  for (std::uint32_t i = 4; i < 3 + sizeof EntryCode; ++i) {
    if (img[i] != 0) {
      std::fprintf(stderr, "make_guest_rom: byte 0x%X of the image is in use\n", i);
      return 1;
    }
  }
  if (img[ShadowMarkAt] != 0) {
    std::fprintf(stderr, "make_guest_rom: byte 0x%X of the image is in use\n", ShadowMarkAt);
    return 1;
  }

  Put16(img, pcir + 4u, GuestVgaVendor);
  Put16(img, pcir + 6u, GuestVgaDevice);
  std::copy(std::begin(EntryCode), std::end(EntryCode), img.begin() + 3);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < img.size(); ++i) {
    sum = static_cast<std::uint8_t>(sum + img[i]);
  }
  img.back() = static_cast<std::uint8_t>(0x100 - sum);
  if (bbflash::image::CheckImage(img.data()) != 0 || bbflash::image::ImageDeviceId(img.data()) != GuestVgaDevice) {
    std::fprintf(stderr, "make_guest_rom: the patched image fails its own checks\n");
    return 1;
  }
  img.resize(rom_bar_size, 0xFF);

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_guest_rom: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
