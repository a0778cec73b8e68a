// The test program inside the QEMU guest. Each command prints its findings as
// "@@ " lines on standard output; the host compares them with the expected
// report, so every line states one fact and nothing that varies between runs.
//
//   guest romfile BDF IMAGE   the kernel's `rom` file of BDF against IMAGE

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

__attribute__((format(printf, 1, 2))) void Report(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::printf("@@ ");
  std::vprintf(fmt, args);
  std::printf("\n");
  std::fflush(stdout);
  va_end(args);
}

// The whole of a file, read in the pieces the kernel hands out.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  out.clear();
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool WriteText(const std::string& path, const char* text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  return ok;
}

// Lists where `got` differs from `want` over their common length (at most
// `limit` offsets), then how their lengths compare.
void ReportDifferences(const char* what, const std::vector<std::uint8_t>& got,
                       const std::vector<std::uint8_t>& want, std::size_t limit) {
  const std::size_t common = got.size() < want.size() ? got.size() : want.size();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < common; ++i) {
    if (got[i] != want[i]) {
      if (differing < limit) {
        Report("%s: byte 0x%05zX is 0x%02X, the image has 0x%02X", what, i, got[i], want[i]);
      }
      ++differing;
    }
  }
  Report("%s: %zu of its first %zu bytes differ from the image", what, differing, common);
  if (got.size() != want.size()) {
    Report("%s: %zu bytes, the image %zu", what, got.size(), want.size());
  }
}

std::vector<std::uint8_t> LoadImage(const char* path) {
  std::vector<std::uint8_t> image;
  if (!ReadFile(path, image) || image.empty()) {
    Report("cannot read the image %s", path);
  }
  return image;
}

// What the kernel's `rom` file shows: for the boot display it is the shadow
// copy the firmware ran, not the ROM itself.
int RomFile(const std::string& bdf, const char* image_path) {
  const std::vector<std::uint8_t> image = LoadImage(image_path);
  const std::string rom = "/sys/bus/pci/devices/" + bdf + "/rom";
  std::vector<std::uint8_t> bytes;
  const bool enabled = WriteText(rom, "1");
  const bool read = enabled && ReadFile(rom, bytes);
  if (enabled) {
    (void)WriteText(rom, "0");
  }
  if (!read) {
    Report("rom file: cannot be read");
    return 1;
  }
  ReportDifferences("rom file", bytes, image, 8);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "romfile" && argc == 4) {
    return RomFile(argv[2], argv[3]);
  }
  std::fprintf(stderr, "usage: guest romfile BDF IMAGE\n");
  Report("guest: bad command line");
  return 2;
}
