// The image the updater carries and the older image of the simulated board.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/device_ids.h"
#include "image/option_rom.h"
#include "image/payload.h"
#include "image_check/image_check.h"
#include "support/demo_payload.h"

namespace bbflash::image {
namespace {

// Reads the whole file as bytes; if the file cannot be opened the stream yields nothing and the
// result is empty, which the size assertions below then report.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What Examine learns about one image, gathered through the same calls the update makes on its
// work buffer.
struct Facts {
  int check;
  std::uint16_t pci;
  std::uint16_t vendor;
  std::uint16_t device;
  int found;
  std::string part;
  std::size_t distinct_bytes;
};

// `image` with some bytes replaced and `extra` bytes of 0xFF appended.
std::vector<std::uint8_t> Patched(std::vector<std::uint8_t> image,
                                  std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes,
                                  std::size_t extra = 0) {
  for (const auto& [at, value] : bytes) image.at(at) = value;
  image.resize(image.size() + extra, 0xFF);
  return image;
}

Facts Examine(const std::vector<std::uint8_t>& bytes) {
  // The image must fit in these 0x30000 bytes; everything past it stays 0xFF, so the checks see
  // what they would see in the update's buffer.
  std::vector<std::uint8_t> work(0x30000, 0xFF);  // like the update's buffer
  std::copy(bytes.begin(), bytes.end(), work.begin());
  Facts f{};
  f.check = CheckImage(work.data());
  f.pci = PciDataOffset(work.data());
  // The vendor ID sits little-endian four bytes into the PCI data structure: with the offset
  // 0x1234, bytes 0x1238 and 0x1239 give it.
  f.vendor = static_cast<std::uint16_t>(work[f.pci + 4u] | (work[f.pci + 5u] << 8));
  f.device = ImageDeviceId(work.data());
  char part[14] = {};
  // The valid length is the image's own size, not the buffer's, so the part-number search never
  // runs on into the 0xFF padding.
  f.found = FindPartNumber(work.data(), static_cast<std::uint32_t>(bytes.size()), part);
  // part starts zeroed, so a failed search leaves an empty string, and a found one is
  // NUL-terminated within its 14 bytes.
  f.part = part;
  bool seen[256] = {};
  for (std::uint8_t b : bytes) {
    seen[b] = true;
  }
  // distinct_bytes began at zero through Facts f{}; each of the 256 byte values that occurs adds
  // one.
  for (bool s : seen) {
    f.distinct_bytes += s ? 1 : 0;
  }
  return f;
}

TEST(PayloadImage, DemonstrationImageIsAValidOptionRomForTheAdapter) {
  const auto span = testing::DemoPayload();
  const std::vector<std::uint8_t> img(span.begin(), span.end());
  ASSERT_EQ(img.size(), PayloadLength);
  // The length byte counts 512-byte units: 53248 / 512 = 104.
  EXPECT_EQ(img[2], PayloadLength / 512);
  const Facts f = Examine(img);
  EXPECT_EQ(f.check, 0);
  ASSERT_NE(f.pci, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[f.pci]), 4), "PCIR");
  EXPECT_EQ(f.vendor, AdapterVendorId);
  EXPECT_EQ(f.device, DevA);
  ASSERT_EQ(f.found, 0);
  EXPECT_EQ(f.part.rfind("907-", 0), 0u) << f.part;
  // More than 200 of the 256 byte values must appear, which a blank or single-pattern filler
  // cannot reach.
  EXPECT_GT(f.distinct_bytes, 200u);  // varied filler, not a blank image
}

TEST(PayloadImage, OlderBiosFileDiffersAndAlsoPasses) {
  const auto span = testing::DemoPayload();
  const std::vector<std::uint8_t> payload(span.begin(), span.end());
  const std::vector<std::uint8_t> older = ReadFile(BBFLASH_BINARY_DIR "/images/older_bios.rom");
  ASSERT_EQ(older.size(), PayloadLength);
  const Facts f = Examine(older);
  EXPECT_EQ(f.check, 0);
  EXPECT_NE(f.pci, 0);
  EXPECT_EQ(f.device, DevA);
  ASSERT_EQ(f.found, 0);
  EXPECT_EQ(f.part.rfind("907-", 0), 0u) << f.part;
  // The two images must carry different part numbers, so the simulation can tell which one a board
  // holds.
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

// Whatever image the build carries (the demonstration one or a vendor's), it
// passes the checks the build and bbflash-sim --payload apply.
TEST(PayloadImage, CarriedImagePassesTheCarryChecks) {
  // A passing image has no problem; value_or turns that into an empty string, so a failure prints
  // the message.
  const ImageFacts f = CheckCarriedImage(PayloadImage());
  EXPECT_EQ(f.problem.value_or(""), "");
  EXPECT_EQ(f.declared_length, PayloadLength);
  const std::vector<std::uint8_t> demo = ReadFile(BBFLASH_BINARY_DIR "/images/demo_payload.rom");
  const auto span = testing::DemoPayload();
  EXPECT_EQ(demo, std::vector<std::uint8_t>(span.begin(), span.end()));
}

// Each shape the build refuses, with the reason it gives.
TEST(PayloadImage, CarryChecksRefuseEveryWrongShape) {
  const auto span = testing::DemoPayload();
  const std::vector<std::uint8_t> good(span.begin(), span.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* problem;
  };
  // Taken before patching, so each patched case can compute its new filler byte from the original
  // value.
  const std::uint8_t at300 = good.at(0x300);
  const std::vector<Case> cases = {
      {"zeros", std::vector<std::uint8_t>(PayloadLength, 0), "fails the image check (code 1: 55AA not found"},
      {"one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "is 53247 bytes, not 53248"},
      {"one byte long", Patched(good, {}, 1), "is 53249 bytes, not 53248"},
      {"checksum", Patched(good, {{0x300, static_cast<std::uint8_t>(at300 ^ 1)}}),
       "fails the image check (code 4: Rom file data checksum error.)"},
      // The sum stays 0: the length byte goes up by one, a filler byte down by one.
      {"declared length", Patched(good, {{2, 105}, {0x300, static_cast<std::uint8_t>(at300 - 1)}}),
       "its length byte 105 declares more than 53248 bytes"},
      {"no PCI data structure",
       Patched(good, {{0x18, 0}, {0x19, 0}, {0x300, static_cast<std::uint8_t>(at300 + good.at(0x18) + good.at(0x19))}}),
       "has no PCI data structure (offset at 0x18 is 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageFacts f = CheckCarriedImage(c.bytes);
    ASSERT_TRUE(f.problem.has_value());
    // rfind at position 0 succeeds only when the message begins with the expected text, so a
    // message may add detail after that text.
    EXPECT_EQ(f.problem->rfind(c.problem, 0), 0u) << *f.problem;
  }
  const ImageFacts ok = CheckCarriedImage(good);
  EXPECT_FALSE(ok.problem.has_value()) << *ok.problem;
  // Only a passing image reports its part number and device ID, read from the same fields Examine
  // reads.
  EXPECT_EQ(ok.part_number, "907-0501-0210");
  EXPECT_EQ(ok.device_id, DevA);
}

}  // namespace
}  // namespace bbflash::image
