#pragma once
// The option-ROM image as the updater reads it.

#include <cstdint>

namespace bbflash::image {

inline constexpr std::uint32_t PayloadLength = 53248;  // 0xD000

// 0 valid; 1 byte 0 not 0x55; 2 byte 1 not 0xAA; 3 length byte 0; 4 checksum.
[[nodiscard]] int CheckImage(const std::uint8_t* image);
[[nodiscard]] const char* CheckImageMessage(int code);  // the text for codes 1-4

// 0 and out filled (14 bytes) when "907-" is found below valid_length; 1 otherwise.
[[nodiscard]] int FindPartNumber(const std::uint8_t* image, std::uint32_t valid_length, char* out);

// Offset of the PCI data structure (0: none) and the device ID it names.
[[nodiscard]] std::uint16_t PciDataOffset(const std::uint8_t* image);
[[nodiscard]] std::uint16_t ImageDeviceId(const std::uint8_t* image);

}  // namespace bbflash::image
