/*
 * Checks Sha256Hex against fixed hex digests for the empty input, short strings, a million
 * repeated bytes and byte ramps whose lengths sit either side of the padding edges, so a slip in
 * padding or in carrying a partial block shows up as a wrong digest.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"

namespace bbflash::common {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Padding is where a hash goes wrong: lengths around the 55/56 and 64-byte
// block edges, against digests of a reference implementation.
TEST(Sha256, KnownDigestsAcrossBlockEdges) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* digest;
  };
  // Byte i is i mod 251; every ramp length used here is below 251, so each ramp is simply 0, 1,
  // ..., n-1.
  auto ramp = [](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
  };
  // A message needs 9 more bytes for its padding byte and 8-byte length: 55 bytes fit one 64-byte
  // block and 56 need two; likewise 119 fit two blocks and 120 need three.
  const std::vector<Case> cases = {
      {Bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<std::uint8_t>(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {ramp(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {ramp(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {ramp(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {ramp(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {ramp(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {ramp(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
      {ramp(120), "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.data), c.digest) << c.data.size() << " bytes";
  }
}

}  // namespace
}  // namespace bbflash::common
