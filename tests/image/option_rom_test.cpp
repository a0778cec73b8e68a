// The option-ROM image checks and the part-number search.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/option_rom.h"

namespace bbflash::image {
namespace {

constexpr std::size_t WorkBufferSize = 0x30000;

// A work buffer (as large as the update's) holding an image of `units` x 512
// bytes with signature, length byte and a balanced sum.
std::vector<std::uint8_t> ValidImage(std::uint8_t units, std::uint8_t fill = 0x3C) {
  std::vector<std::uint8_t> img(WorkBufferSize, 0xA5);  // bytes past the image
  const std::size_t len = units * 512u;
  std::fill(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(len), fill);
  img[0] = 0x55;
  img[1] = 0xAA;
  img[2] = units;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; ++i) {
    sum = static_cast<std::uint8_t>(sum + img[i]);
  }
  img[len - 1] = static_cast<std::uint8_t>(0x100 - sum);
  return img;
}

TEST(CheckImage, ReportsTheFirstFailingTest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    int code;
  };
  std::vector<Case> cases;
  cases.push_back({"valid 512 bytes", ValidImage(1), 0});
  cases.push_back({"valid 53248 bytes", ValidImage(104), 0});
  cases.push_back({"valid 255 x 512 bytes", ValidImage(255), 0});
  {
    auto img = ValidImage(1);
    img[0] = 0x55;
    img[1] = 0x55;
    cases.push_back({"55 55", img, 2});
  }
  {
    auto img = ValidImage(1);
    img[0] = 0xAA;
    img[1] = 0x55;
    img[2] = 0;  // everything else wrong too: the first test decides
    cases.push_back({"AA 55", img, 1});
  }
  {
    auto img = ValidImage(1);
    img[2] = 0;
    cases.push_back({"length byte 0", img, 3});
  }
  {
    auto img = ValidImage(2);
    img[700] ^= 1;
    cases.push_back({"a byte inside the declared length changed", img, 4});
  }
  {
    auto img = ValidImage(1);
    img[512] ^= 0xFF;  // bytes after the declared length do not count
    img[WorkBufferSize - 1] = 0x01;
    cases.push_back({"bytes beyond the declared length changed", img, 0});
  }
  {
    // Sum 256 counts as 0: 0x55 + 0xAA + 0x01 = 0x100, rest 0.
    std::vector<std::uint8_t> img(WorkBufferSize, 0x00);
    img[0] = 0x55;
    img[1] = 0xAA;
    img[2] = 0x01;
    cases.push_back({"sum of exactly 256", img, 0});
    img[3] = 0xFF;
    cases.push_back({"sum of 255", img, 4});
  }
  {
    auto img = ValidImage(1);
    img[2] = 2;  // the sum now runs over 1024 bytes, the last 512 being 0xA5
    cases.push_back({"length byte larger than the balanced part", img, 4});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(CheckImage(c.image.data()), c.code) << c.name;
  }
}

TEST(CheckImage, MessagesForEachCode) {
  EXPECT_STREQ(CheckImageMessage(1), "55AA not found in rom file.\n");
  EXPECT_STREQ(CheckImageMessage(2), "55AA not found in rom file.\n");
  EXPECT_STREQ(CheckImageMessage(3), "Length in ROM header = 0 in rom file\n");
  EXPECT_STREQ(CheckImageMessage(4), "Rom file data checksum error.\n");
  EXPECT_STREQ(CheckImageMessage(0), "");
  EXPECT_STREQ(CheckImageMessage(9), "");
}

// An image buffer of `size` bytes whose info block at `info` points at `text`
// stored at `text_at` (the text is copied as given, with no NUL added).
std::vector<std::uint8_t> ImageWithText(std::size_t size, std::uint16_t info, std::uint16_t text_at,
                                        const std::string& text) {
  std::vector<std::uint8_t> img(size, 0x00);
  img[0x48] = static_cast<std::uint8_t>(info);
  img[0x49] = static_cast<std::uint8_t>(info >> 8);
  if (info + 0x13u < size) {
    img[info + 0x12u] = static_cast<std::uint8_t>(text_at);
    img[info + 0x13u] = static_cast<std::uint8_t>(text_at >> 8);
  }
  for (std::size_t i = 0; i < text.size() && text_at + i < size; ++i) {
    img[text_at + i] = static_cast<std::uint8_t>(text[i]);
  }
  return img;
}

TEST(FindPartNumber, FindsTheFirstMatchAndCopiesAtMost13Characters) {
  struct Case {
    const char* name;
    std::string text;  // NUL-terminated in the image unless it runs to the end
    std::uint32_t valid_length;
    int result;
    std::string part;  // expected out, first 14 bytes (only when found)
  };
  const std::string full(13, '\0');
  const std::vector<Case> cases = {
      {"plain", std::string("BIOS 907-0501-0210 v2\0", 22), 0x400, 0, "907-0501-0210"},
      {"twice: the first wins", std::string("907-1111-1111x 907-2222-2222\0", 29), 0x400, 0, "907-1111-1111"},
      {"text ends 5 characters after the start", std::string("P/N 907-A\0junk", 14), 0x400, 0, "907-A"},
      {"case-sensitive, no match", std::string("ab 907_1 907 - 9o7-\0", 20), 0x400, 1, ""},
      {"no part number", std::string("just a BIOS\0", 12), 0x400, 1, ""},
      {"match after the NUL does not count", std::string("abc\0907-1\0", 10), 0x400, 1, ""},
      // The text starts at 0x100; valid data ends inside it.
      {"text cut by the valid length", "xx907-0501-0210", 0x100 + 10, 0, "907-0501"},
      {"match cut by the valid length", "xx907-0501", 0x100 + 4, 1, ""},
  };
  for (const Case& c : cases) {
    auto img = ImageWithText(0x400, 0x80, 0x100, c.text);
    std::array<char, 16> out;
    out.fill('#');
    const int r = FindPartNumber(img.data(), c.valid_length, out.data());
    EXPECT_EQ(r, c.result) << c.name;
    if (c.result == 0) {
      std::string want = c.part;
      want.resize(14, '\0');
      EXPECT_EQ(std::string(out.data(), 14), want) << c.name;
      EXPECT_EQ(out[14], '#') << c.name << ": wrote beyond 14 bytes";
    } else {
      EXPECT_EQ(std::string(out.data(), 16), std::string(16, '#')) << c.name << ": out changed";
    }
  }
}

TEST(FindPartNumber, ReadsNothingAtOrBeyondTheValidLength) {
  struct Case {
    const char* name;
    std::uint32_t valid_length;
    std::uint16_t info;
    std::uint16_t text_at;
    int result;
  };
  // Each image is exactly valid_length bytes long (heap-allocated), so the
  // sanitizers catch any read past it.
  const Case cases[] = {
      {"valid length 0", 0, 0x80, 0x100, 1},
      {"info field itself cut (0x49 not valid)", 0x49, 0x10, 0x20, 1},
      {"info field just valid, product-text field beyond", 0x4A, 0x40, 0x20, 1},
      {"product-text field half valid", 0x93, 0x80, 0x20, 1},
      {"text offset at the valid length", 0x120, 0x80, 0x120, 1},
      {"text offset beyond the valid length", 0x120, 0x80, 0xFFFF, 1},
      {"info offset near 0xFFFF", 0x200, 0xFFF0, 0x100, 1},
      {"text runs to the end without a NUL", 0x108, 0x80, 0x100, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> full(0x10000 + 0x20, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
      full[at] = static_cast<std::uint8_t>(v);
      full[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0x48, c.info);
    put16(c.info + 0x12u, c.text_at);
    std::memcpy(&full[0x100], "907-12345678", 12);
    std::memcpy(&full[0x20], "907-X", 5);  // where a misread field would lead
    auto img = std::make_unique<std::uint8_t[]>(c.valid_length == 0 ? 1 : c.valid_length);
    std::memcpy(img.get(), full.data(), c.valid_length);
    char out[14];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(FindPartNumber(img.get(), c.valid_length, out), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_STREQ(out, "907-1234") << c.name;
    }
  }
}

TEST(ImageFields, PciDataOffsetAndDeviceId) {
  std::vector<std::uint8_t> img(WorkBufferSize, 0);
  EXPECT_EQ(PciDataOffset(img.data()), 0);
  img[0x18] = 0x34;
  img[0x19] = 0x12;
  img[0x1234 + 6] = 0x01;
  img[0x1234 + 7] = 0x05;
  EXPECT_EQ(PciDataOffset(img.data()), 0x1234);
  EXPECT_EQ(ImageDeviceId(img.data()), 0x0501);
  img[0x18] = 0xFF;
  img[0x19] = 0xFF;
  img[0xFFFF + 6] = 0xCD;
  img[0xFFFF + 7] = 0xAB;
  EXPECT_EQ(ImageDeviceId(img.data()), 0xABCD);
}

}  // namespace
}  // namespace bbflash::image
