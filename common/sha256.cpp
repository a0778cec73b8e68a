/*
 * Computes SHA-256 in one pass through a nettle context; Sha256Hex renders the digest through
 * HexBytes as 64 lower-case digits.
 */
#include "common/sha256.h"

#include <nettle/sha2.h>

#include "common/text.h"

namespace bbflash::common {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data) {
  // The array must match nettle's digest size, since sha256_digest writes digest.size() bytes.
  static_assert(SHA256_DIGEST_SIZE == 32);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) { return HexBytes(Sha256(data)); }

}  // namespace bbflash::common
