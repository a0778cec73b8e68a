/*
 * Reads an option-ROM image from a raw byte buffer. CheckImage tests the 0x55 0xAA signature, a
 * nonzero length byte counted in 512-byte units, and a zero byte sum over that length.
 * FindPartNumber follows the word at 0x48 to an information block, whose word at 0x12 locates a
 * product text, and copies 13 characters from the first "907-". The PCI helpers read the word at
 * 0x18 and the device ID six bytes past it.
 */
#include "image/option_rom.h"

#include <cstddef>
#include <string_view>

namespace bbflash::image {

namespace {

constexpr std::uint32_t LengthUnit = 512;
constexpr std::uint32_t PciDataField = 0x18;
constexpr std::uint32_t InfoBlockField = 0x48;
constexpr std::uint32_t ProductTextField = 0x12;  // within the information block
constexpr std::uint32_t DeviceIdField = 0x06;     // within the PCI data structure
constexpr std::string_view PartNumberStart = "907-";
constexpr std::size_t PartNumberChars = 13;

std::uint16_t Word(const std::uint8_t* p, std::uint32_t offset) {
  // Little-endian: bytes 0x34 0x12 give 0x1234.
  return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
}

// The 16-bit field at offset when both its bytes lie below limit.
bool WordBelow(const std::uint8_t* p, std::uint32_t offset, std::uint32_t limit, std::uint16_t& value) {
  // Written as two tests so that offset + 2 cannot wrap; with limit 0x4A, offset 0x48 passes and
  // 0x49 fails.
  if (offset >= limit || limit - offset < 2) {
    return false;
  }
  value = Word(p, offset);
  return true;
}

}  // namespace

int CheckImage(const std::uint8_t* image) {
  if (image[0] != 0x55) {
    return 1;
  }
  if (image[1] != 0xAA) {
    return 2;
  }
  if (image[2] == 0) {
    return 3;
  }
  // Length byte 0x68 gives 104 * 512 = 53248 bytes, all of which the buffer must hold.
  const std::uint32_t length = image[2] * LengthUnit;
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    sum = static_cast<std::uint8_t>(sum + image[i]);
  }
  // The sum wraps modulo 256, so any bytes totalling a multiple of 256 pass.
  return sum == 0 ? 0 : 4;
}

const char* CheckImageMessage(int code) {
  switch (code) {
    case 1:
    case 2:
      return "55AA not found in rom file.\n";
    case 3:
      return "Length in ROM header = 0 in rom file\n";
    case 4:
      return "Rom file data checksum error.\n";
    default:
      return "";
  }
}

int FindPartNumber(const std::uint8_t* image, std::uint32_t valid_length, char* out) {
  std::uint16_t info = 0;
  std::uint16_t text_offset = 0;
  if (!WordBelow(image, InfoBlockField, valid_length, info) ||
      !WordBelow(image, info + ProductTextField, valid_length, text_offset) ||
      text_offset >= valid_length) {
    return 1;
  }
  // The product text ends at its first NUL or at the end of the valid data.
  const char* text = reinterpret_cast<const char*>(image + text_offset);
  std::size_t text_length = 0;
  // Stops at the end of the valid data when no NUL comes first.
  while (text_offset + text_length < valid_length && text[text_length] != '\0') {
    ++text_length;
  }
  const std::string_view product(text, text_length);
  const std::size_t match = product.find(PartNumberStart);
  if (match == std::string_view::npos) {
    return 1;
  }
  // substr gives fewer than 13 characters near the text's end; the loop pads the rest with NULs,
  // so "907-12345" fills nine and zeroes four.
  const std::string_view part = product.substr(match, PartNumberChars);
  for (std::size_t i = 0; i < PartNumberChars; ++i) {
    out[i] = i < part.size() ? part[i] : '\0';
  }
  out[PartNumberChars] = '\0';
  return 0;
}

std::uint16_t PciDataOffset(const std::uint8_t* image) { return Word(image, PciDataField); }

std::uint16_t ImageDeviceId(const std::uint8_t* image) {
  return Word(image, static_cast<std::uint32_t>(PciDataOffset(image)) + DeviceIdField);
}

}  // namespace bbflash::image
