#pragma once
// Result of the parallel write algorithms: error code in bits 24-31, byte count
// or failing offset in bits 0-23.

#include <cstdint>

namespace bbflash::flash {

class [[nodiscard]] WriteResult {
 public:
  static constexpr std::uint8_t Ok = 0x00;
  static constexpr std::uint8_t PageTimeout = 0x01;
  static constexpr std::uint8_t EraseTimeout = 0x11;
  static constexpr std::uint8_t ByteTimeout = 0x12;

  constexpr WriteResult() = default;
  constexpr explicit WriteResult(std::uint32_t raw) : raw_(raw) {}
  static constexpr WriteResult Make(std::uint8_t code, std::uint32_t count) {
    return WriteResult((std::uint32_t{code} << 24) | (count & 0xFFFFFF));
  }

  [[nodiscard]] constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(raw_ >> 24); }
  [[nodiscard]] constexpr std::uint32_t count() const { return raw_ & 0xFFFFFF; }
  [[nodiscard]] constexpr std::uint32_t raw() const { return raw_; }
  [[nodiscard]] constexpr bool failed() const { return code() != Ok; }

 private:
  std::uint32_t raw_ = 0;
};

}  // namespace bbflash::flash
