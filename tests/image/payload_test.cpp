// The image the updater carries and the older image of the simulated board.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/device_ids.h"
#include "image/option_rom.h"
#include "image/payload.h"

namespace bbflash::image {
namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Facts {
  int check;
  std::uint16_t pci;
  std::uint16_t vendor;
  std::uint16_t device;
  int found;
  std::string part;
  std::size_t distinct_bytes;
};

Facts Examine(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> work(0x30000, 0xFF);  // like the update's buffer
  std::copy(bytes.begin(), bytes.end(), work.begin());
  Facts f{};
  f.check = CheckImage(work.data());
  f.pci = PciDataOffset(work.data());
  f.vendor = static_cast<std::uint16_t>(work[f.pci + 4u] | (work[f.pci + 5u] << 8));
  f.device = ImageDeviceId(work.data());
  char part[14] = {};
  f.found = FindPartNumber(work.data(), static_cast<std::uint32_t>(bytes.size()), part);
  f.part = part;
  bool seen[256] = {};
  for (std::uint8_t b : bytes) {
    seen[b] = true;
  }
  for (bool s : seen) {
    f.distinct_bytes += s ? 1 : 0;
  }
  return f;
}

TEST(PayloadImage, IsAValidOptionRomForTheAdapter) {
  const auto span = PayloadImage();
  const std::vector<std::uint8_t> img(span.begin(), span.end());
  ASSERT_EQ(img.size(), PayloadLength);
  EXPECT_EQ(img[2], PayloadLength / 512);
  const Facts f = Examine(img);
  EXPECT_EQ(f.check, 0);
  ASSERT_NE(f.pci, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[f.pci]), 4), "PCIR");
  EXPECT_EQ(f.vendor, AdapterVendorId);
  EXPECT_EQ(f.device, DevA);
  ASSERT_EQ(f.found, 0);
  EXPECT_EQ(f.part.rfind("907-", 0), 0u) << f.part;
  EXPECT_GT(f.distinct_bytes, 200u);  // varied filler, not a blank image
}

TEST(PayloadImage, OlderBiosFileDiffersAndAlsoPasses) {
  const auto span = PayloadImage();
  const std::vector<std::uint8_t> payload(span.begin(), span.end());
  const std::vector<std::uint8_t> older = ReadFile(BBFLASH_BINARY_DIR "/images/older_bios.rom");
  ASSERT_EQ(older.size(), PayloadLength);
  const Facts f = Examine(older);
  EXPECT_EQ(f.check, 0);
  EXPECT_NE(f.pci, 0);
  EXPECT_EQ(f.device, DevA);
  ASSERT_EQ(f.found, 0);
  EXPECT_EQ(f.part.rfind("907-", 0), 0u) << f.part;
  EXPECT_NE(f.part, Examine(payload).part);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < older.size(); ++i) {
    differing += older[i] != payload[i] ? 1 : 0;
  }
  EXPECT_GT(differing, older.size() / 2);  // different filler throughout
}

TEST(PayloadImage, PayloadFileInTheBuildTreeIsWhatIsCarried) {
  const auto span = PayloadImage();
  const std::vector<std::uint8_t> file = ReadFile(BBFLASH_BINARY_DIR "/images/payload.rom");
  EXPECT_EQ(file, std::vector<std::uint8_t>(span.begin(), span.end()));
}

}  // namespace
}  // namespace bbflash::image
