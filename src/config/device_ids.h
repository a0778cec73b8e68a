#pragma once
// PCI IDs of the adapter maker's chips and of the board maker.

#include <array>
#include <cstdint>

namespace bbflash {

inline constexpr std::uint16_t AdapterVendorId = 0x5A56;
inline constexpr std::uint16_t BoardVendorId = 0x4244;

inline constexpr std::uint16_t DevA = 0x0501;
inline constexpr std::uint16_t DevB = 0x0510;   // block of 16
inline constexpr std::uint16_t DevC1 = 0x0521;
inline constexpr std::uint16_t DevC2 = 0x0524;  // also a block of 4
inline constexpr std::uint16_t DevD = 0x0520;   // block of 16
inline constexpr std::uint16_t DevE1 = 0x0531;
inline constexpr std::uint16_t DevE2 = 0x0534;  // also a block of 4
inline constexpr std::uint16_t DevF = 0x0530;   // block of 16
inline constexpr std::uint16_t DevG = 0x0525;
inline constexpr std::uint16_t DevH = 0x0600;   // block of 256
inline constexpr std::uint16_t DevI = 0x0700;   // block of 256
inline constexpr std::uint16_t DevJ = 0x0800;   // block of 256
inline constexpr std::uint16_t DevK = 0x0900;   // block of 256
inline constexpr std::uint16_t DevL1 = 0x0541;
inline constexpr std::uint16_t DevL2 = 0x053A;
inline constexpr std::uint16_t DevM1 = 0x0550;  // block of 4
inline constexpr std::uint16_t DevM2 = 0x0556;  // block of 2
inline constexpr std::uint16_t DevN = 0x0540;   // block of 16

// The QV20 chip, whose parallel ROM may need the inverted ID read.
inline constexpr std::uint16_t Qv20DeviceId = 0x0515;
// Chips whose ROM keeps a 1 KB HDCP area that is never written or probed: the
// top HdcpAreaSize bytes of the part.
inline constexpr std::uint32_t HdcpAreaSize = 0x400;
inline constexpr std::array<std::uint16_t, 2> HdcpDeviceIds = {DevC1, DevE1};

[[nodiscard]] constexpr bool IsHdcpDevice(std::uint16_t device_id) {
  return device_id == HdcpDeviceIds[0] || device_id == HdcpDeviceIds[1];
}

}  // namespace bbflash
