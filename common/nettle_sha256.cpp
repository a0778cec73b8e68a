/*
 * Computes SHA-256 with nettle in one pass over the span, giving the 32-byte digest or its 64
 * lower-case hexadecimal digits.
 */
#include "common/nettle_sha256.h"

#include <nettle/sha2.h>

namespace bbflash::nettle {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data) {
  static_assert(SHA256_DIGEST_SIZE == 32);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const std::uint8_t b : Sha256(data)) {
    // High nibble first: byte 0xA7 becomes "a7", so 32 bytes give 64 digits.
    hex += Digits[b >> 4];
    hex += Digits[b & 0xF];
  }
  return hex;
}

}  // namespace bbflash::nettle
