#pragma once
// Offsets and bits of the PCI configuration space the updater reads and writes.

#include <cstdint>

namespace bbflash::hw::pci {

inline constexpr std::uint8_t VendorId = 0x00;
inline constexpr std::uint8_t DeviceId = 0x02;
inline constexpr std::uint8_t Command = 0x04;
inline constexpr std::uint8_t Revision = 0x08;
inline constexpr std::uint8_t SubClass = 0x0A;
inline constexpr std::uint8_t BaseClass = 0x0B;
inline constexpr std::uint8_t FrameBar = 0x10;  // BAR 0: frame buffer
inline constexpr std::uint8_t IoBar = 0x14;     // BAR 1: I/O ports
inline constexpr std::uint8_t RegBar = 0x18;    // BAR 2: register block
inline constexpr std::uint8_t Subsystem = 0x2C;
inline constexpr std::uint8_t RomBase = 0x30;   // expansion-ROM base

// Command word bits.
inline constexpr std::uint16_t IoSpace = 0x0001;
inline constexpr std::uint16_t MemorySpace = 0x0002;

}  // namespace bbflash::hw::pci
