// bbflash --image FILE on the simulated PC: the file written byte for byte on
// every board kind; an image of another device ID than the adapter's written
// only when someone said so (the question answered, or
// --image-for-other-device), never under --yes alone; and every refusal that
// needs no hardware made before the first access to any PCI file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "image/payload.h"
#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"

namespace bbflash::twin {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* ImagePath = "/images/new.rom";

// The byte sum over the declared length made 0 again through the last byte
// of that length, as an image's maker does after editing it.
void FixChecksum(Bytes& img) {
  const std::size_t declared = std::size_t{img[2]} * 512;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < declared; ++i) sum = static_cast<std::uint8_t>(sum + img[i]);
  img[declared - 1] = static_cast<std::uint8_t>(0x100 - sum);
}

// The carried image built for `device_id`, with a few bytes of its code area
// changed so that it is no copy of the carried one: a vendor's other image.
Bytes ImageFor(std::uint16_t device_id) {
  const auto carried = image::PayloadImage();
  Bytes img(carried.begin(), carried.end());
  if (img.size() < 0x2000) throw std::logic_error("the carried image is too short to edit");
  const std::size_t pcir = img.at(0x18) | std::size_t{img.at(0x19)} << 8;
  img[pcir + 6] = static_cast<std::uint8_t>(device_id);
  img[pcir + 7] = static_cast<std::uint8_t>(device_id >> 8);
  for (auto it = img.begin() + 0x1000; it != img.begin() + 0x1010; ++it) *it = static_cast<std::uint8_t>(*it ^ 0x5A);
  FixChecksum(img);
  return img;
}

// What adapter 0's window must hold after `img` was written over `before`:
// the image, erased bytes up to the written length, and the board's own bytes
// beyond it.
Bytes Expected(const Bytes& before, const Bytes& img, std::uint32_t write_length) {
  Bytes want = before;
  for (std::uint32_t i = 0; i < write_length; ++i) want[i] = i < img.size() ? img[i] : std::uint8_t{0xFF};
  return want;
}

std::uint16_t DeviceIdOf(const Board& board) { return ConfigOf(board).adapters[0].device_id; }

// The first call that reached a PCI file, the physical memory or the
// kernel's record of it ("" when none did).
std::string FirstPciAccess(const TwinRun& run) {
  for (const OsCall& c : run.calls) {
    const std::string& w = c.what;
    if (w.find("/sys/bus/pci") != std::string::npos || w.find("/sys/devices") != std::string::npos ||
        w.find("/dev/mem") != std::string::npos || w.find("/proc/iomem") != std::string::npos ||
        w.starts_with("mmap")) {
      return w;
    }
  }
  return "";
}

class ImageFileTest : public ::testing::TestWithParam<Board> {};

// The file's bytes end in the part exactly, the rest of every part as it was;
// its device ID is the adapter's, so --yes alone writes it.
TEST_P(ImageFileTest, WrittenByteForByte) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  std::vector<Bytes> before;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) before.push_back(WindowView(machine, i));
  TwinRoot root;
  const Bytes img = ImageFor(DeviceIdOf(board));
  ASSERT_NE(img, Bytes(image::PayloadImage().begin(), image::PayloadImage().end()));
  WriteFile(root.At(ImagePath), img);

  const TwinRun run = RunTwin(machine, root, {"--backup-dir", BackupDir, "--yes", "--image", ImagePath});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.faults.empty()) << run.faults.front();
  EXPECT_TRUE(WindowView(machine, 0) == Expected(before[0], img, board.write_length)) << "adapter 0's ROM";
  for (std::size_t i = 1; i < machine.adapter_count(); ++i) {
    EXPECT_TRUE(WindowView(machine, i) == before[i]) << "adapter " << i << " was changed";
  }
  // The file is the one this run wrote: a second run finds it there.
  const TwinRun again = RunTwin(machine, root, {"--backup-dir", BackupDir, "--yes", "--image", ImagePath});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Rom already programmed."), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, ImageFileTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

// An image for another device ID than the adapter's: the carried image on a
// board of another chip, and an --image file of another chip, each under
// --yes alone, with the option naming the mismatch, and answered on a terminal.
TEST(LinuxTwinImageForOtherDevice, WrittenOnlyWhenSomeoneSaidSo) {
  const auto carried = image::PayloadImage();
  const Bytes carried_bytes(carried.begin(), carried.end());
  struct Case {
    const char* name;
    const char* board;
    bool file;  // an --image file of device 0x0531 (else the carried image, device 0x0501)
    std::vector<std::string> extra;
    bool terminal;
    std::string answer;
    int status;
    bool written;
    std::string said;
  };
  const std::string refusal = "--yes alone does not write it (answer the question on a terminal, or add "
                              "--image-for-other-device): nothing was written.";
  const Case cases[] = {
      {"carried, --yes", "BytePgmHdcp", false, {"--yes"}, false, "", 2, false,
       "bbflash: the carried image is built for device ID 0x0501, the adapter at 0000:01:00.0 is 0x0531: " + refusal},
      {"carried, --yes --image-for-other-device", "BytePgmHdcp", false, {"--yes", "--image-for-other-device"}, false,
       "", 0, true, ""},
      {"carried, answered yes", "BytePgmHdcp", false, {}, true, "y\n", 0, true,
       "device ID       adapter 0x0531, image built for 0x0501  <- they differ"},
      {"carried, answered no", "BytePgmHdcp", false, {}, true, "n\n", 2, false, "not confirmed"},
      {"file, --yes", "PageWrite", true, {"--yes"}, false, "", 2, false,
       std::string("bbflash: the image ") + ImagePath +
           " is built for device ID 0x0531, the adapter at 0000:01:00.0 is 0x0501: " + refusal},
      {"file, --yes --image-for-other-device", "PageWrite", true, {"--yes", "--image-for-other-device"}, false, "", 0,
       true, ""},
      {"file, answered yes", "PageWrite", true, {}, true, "yes\n", 0, true,
       std::string("image file      ") + ImagePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Board& board = BoardNamed(c.board);
    sim::Machine machine(ConfigOf(board));
    const Bytes before = WindowView(machine, 0);
    const auto config_before = ConfigWords(machine);
    TwinRoot root;
    const Bytes img = c.file ? ImageFor(0x0531) : carried_bytes;
    Args args = {"--backup-dir", BackupDir};
    if (c.file) {
      WriteFile(root.At(ImagePath), img);
      args.insert(args.end(), {"--image", ImagePath});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    KernelView view;
    view.stdin_terminal = c.terminal;
    const TwinRun run = RunTwin(machine, root, args, view, c.answer);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    const Bytes now = WindowView(machine, 0);
    if (c.written) {
      EXPECT_TRUE(now == Expected(before, img, board.write_length)) << "the image is not in the part";
    } else {
      EXPECT_TRUE(now == before) << "the part was changed";
      EXPECT_EQ(ConfigWords(machine), config_before);
      // One line says why, and nothing was sent to the part to write it.
      EXPECT_EQ(run.out.find("Programming"), std::string::npos) << run.out;
    }
  }
}

// Every refusal that needs no hardware comes before the first access to any
// PCI file: the machine is untouched, and no call of the run reached /sys's
// PCI tree, /dev/mem or /proc/iomem.
TEST(LinuxTwinRefusalBeforeHardware, NoPciFileIsReachedFirst) {
  const Bytes good = ImageFor(0x0501);
  // A backup to restore, taken by an earlier run of bbflash on the same board.
  const auto backup_of = [](TwinRoot& root, sim::Machine& machine) {
    const TwinRun b = RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir});
    EXPECT_EQ(b.status, 0) << b.err;
    for (const std::string& n : root.List(BackupDir)) {
      if (n.ends_with(".rom")) return std::string(BackupDir) + "/" + n;
    }
    ADD_FAILURE() << "no backup";
    return std::string();
  };
  struct Case {
    const char* name;
    std::function<Args(TwinRoot&, sim::Machine&)> setup;  // the arguments, after placing files
    unsigned uid;
    std::string said;
  };
  const auto with_image = [](Bytes bytes) {
    return [bytes](TwinRoot& root, sim::Machine&) {
      WriteFile(root.At(ImagePath), bytes);
      return Args{"--backup-dir", BackupDir, "--yes", "--image", ImagePath};
    };
  };
  Bytes truncated = good;
  truncated.resize(4096);
  Bytes bad_sum = good;
  bad_sum[0x2000] ^= 0x01;
  const Case cases[] = {
      {"image missing", [](TwinRoot&, sim::Machine&) {
         return Args{"--backup-dir", BackupDir, "--yes", "--image", "/images/none.rom"};
       }, 0, "bbflash: --image /images/none.rom cannot be opened (No such file or directory): nothing was written."},
      {"image truncated", with_image(truncated), 0,
       std::string("bbflash: --image ") + ImagePath + ": is 4096 bytes, not 53248; bbflash cannot write this image"},
      {"image with a bad checksum", with_image(bad_sum), 0, "fails the image check"},
      {"image of no chip bbflash knows", with_image(ImageFor(0x1234)), 0,
       std::string("bbflash: the image ") + ImagePath + " is built for device ID 0x1234, a chip none of"},
      {"image through a link", [&good](TwinRoot& root, sim::Machine&) {
         WriteFile(root.At("/images/real.rom"), good);
         std::filesystem::create_symlink(root.At("/images/real.rom"), root.At(ImagePath));
         return Args{"--backup-dir", BackupDir, "--yes", "--image", ImagePath};
       }, 0, "is a symbolic link, which bbflash does not follow"},
      {"image is a directory", [](TwinRoot& root, sim::Machine&) {
         std::filesystem::create_directories(root.At(ImagePath));
         return Args{"--backup-dir", BackupDir, "--yes", "--image", ImagePath};
       }, 0, "is a directory"},
      {"no terminal, no --yes", [](TwinRoot&, sim::Machine&) { return Args{"--backup-dir", BackupDir}; }, 0,
       "standard input is not a terminal"},
      {"not root", [](TwinRoot&, sim::Machine&) { return Args{"--backup-dir", BackupDir, "--yes"}; }, 1000,
       "must run as root"},
      {"restore of a missing .rom", [](TwinRoot&, sim::Machine&) {
         return Args{"--restore", "/backup/missing.rom", "--yes", "--backup-dir", BackupDir};
       }, 0, "the backup /backup/missing.rom cannot be used: /backup/missing.rom cannot be opened"},
      {"restore without its description", [&](TwinRoot& root, sim::Machine& m) {
         const std::string rom = backup_of(root, m);
         std::filesystem::remove(root.At(rom.substr(0, rom.size() - 4) + ".txt"));
         return Args{"--restore", rom, "--yes", "--backup-dir", BackupDir};
       }, 0, "cannot be used: its description /backup/"},
      {"restore of a changed backup", [&](TwinRoot& root, sim::Machine& m) {
         const std::string rom = backup_of(root, m);
         Bytes b = FileBytes(root.At(rom));
         b[0x100] ^= 0xFF;
         WriteFile(root.At(rom), b);
         return Args{"--restore", rom, "--yes", "--backup-dir", BackupDir};
       }, 0, "its SHA-256 is not the one its description records"},
      {"restore, no terminal, no --yes", [&](TwinRoot& root, sim::Machine& m) {
         return Args{"--restore", backup_of(root, m), "--backup-dir", BackupDir};
       }, 0, "standard input is not a terminal"},
      {"result file is a directory", [](TwinRoot&, sim::Machine&) {
         return Args{"--backup-dir", BackupDir, "--yes", "--result", BackupDir};
       }, 0, "--result /backup is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine(ConfigOf(BoardNamed("PageWrite")));
    TwinRoot root;
    const Args args = c.setup(root, machine);
    const MachineSnapshot before = Snapshot(machine);
    KernelView view;
    view.uid = c.uid;
    const TwinRun run = RunTwin(machine, root, args, view);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FirstPciAccess(run), "") << "reached before the refusal";
    EXPECT_EQ(Difference(before, Snapshot(machine)), "");
  }
}

}  // namespace
}  // namespace bbflash::twin
