// What man/bbflash.8 promises, held on the simulated PC:
//  - the exit statuses (EXIT STATUS, and the options that name one): one row
//    per situation the page names, each a real bbflash run, with what the part
//    then holds judged from the board's bytes and the image, not from what
//    bbflash says;
//  - the columns of --list, --list --json and --history: each holds what the
//    page (and docs/vendors.md, which the page's listing follows) says it
//    holds, checked against the machine and the files, not against bbflash's
//    own formatting.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bbflash/options.h"
#include "common/sha256.h"
#include "config/builtin_config.h"
#include "image/payload.h"
#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "sim/part_catalogue.h"

namespace bbflash::twin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The backup file of adapter 0 (bus 1) in the backup directory, as bbflash
// names it; the first in name order.
std::string BackupRom(const TwinRoot& root) {
  for (const std::string& name : root.List(BackupDir)) {
    if (name.find("0000-01-00.0") != std::string::npos && name.ends_with(".rom")) return std::string(BackupDir) + "/" + name;
  }
  return "";
}

// What a row's run must leave in adapter 0's ROM.
enum class Rom {
  AsFound,     // every adapter's flash as it was before the run
  Image,       // the carried image, 0xFF up to the written length, the rest as found
  TheBackup,   // the bytes of the backup file the row restores
  NotTheImage,   // a failed write: the part may have changed, but it does not hold the image
  NotTheBackup,  // a failed restore: the part does not hold the backup
};

// A board, what was done to it before, and the run.
struct Bench {
  explicit Bench(const sim::MachineConfig& config) : machine(std::make_unique<sim::Machine>(config)) {}
  TwinRoot root;
  std::unique_ptr<sim::Machine> machine;
  std::string backup;  // a backup file taken by an earlier run
};

struct Situation {
  const char* words;  // the manual's words
  int status;
  Rom rom;
  const char* board;
  std::function<void(sim::MachineConfig&)> edit;  // the board's differences from the named one
  std::function<void(Bench&)> before;             // earlier runs, files
  std::function<TwinRun(Bench&)> run;
};

// Runs bbflash in this process with these arguments (and kernel view, input).
std::function<TwinRun(Bench&)> Runs(Args args, KernelView view = {}, std::string input = "") {
  return [args, view, input](Bench& b) { return RunTwin(*b.machine, b.root, args, view, input); };
}

// A board of another device ID than the carried image's: the update asks
// for --image-for-other-device (UpdateArgs gives it).
constexpr const char* OtherChipBoard = "SerialOpcodeHdcp";

void Update(Bench& b) { ASSERT_EQ(RunTwin(*b.machine, b.root, UpdateArgs()).status, 0); }
void TakeBackup(Bench& b) {
  ASSERT_EQ(RunTwin(*b.machine, b.root, {"--backup", "--backup-dir", BackupDir}).status, 0);
  b.backup = BackupRom(b.root);
  ASSERT_FALSE(b.backup.empty());
}
void BackupThenUpdate(Bench& b) {
  TakeBackup(b);
  Update(b);
}
TwinRun Restore(Bench& b) { return RunTwin(*b.machine, b.root, {"--restore", b.backup, "--yes", "--backup-dir", BackupDir}); }

std::vector<Situation> Situations() {
  const auto none = [](sim::MachineConfig&) {};
  const auto nothing = [](Bench&) {};
  KernelView driver_bound;
  driver_bound.drivers["0000:01:00.0"] = "zarvofb";
  KernelView not_root;
  not_root.uid = 1000;
  KernelView ram_at_parking;  // the updater's parking place for the frame buffer is RAM: no window for the backup
  ram_at_parking.iomem_claims = {"40000000-bfffffff : System RAM"};
  KernelView other_domain;  // the boards sit in PCI domain 0001, which bbflash never admits
  other_domain.domain1_buses = {1, 2};
  KernelView full_disk;  // the backup cannot be written once the part was identified
  full_disk.free_bytes = 1024;
  KernelView terminal;
  terminal.stdin_terminal = true;

  return {
      // --- 0
      {"0: the ROM was written and verified", 0, Rom::Image, "PageWrite", none, nothing, Runs(UpdateArgs())},
      {"0: the ROM already held the image", 0, Rom::AsFound, "PageWrite", none, Update, Runs(UpdateArgs())},
      {"0: the listing was printed", 0, Rom::AsFound, "TwoAdapters", none, nothing, Runs({"--list"})},
      {"0: --backup, every adapter backed up", 0, Rom::AsFound, "TwoAdapters", none, nothing,
       Runs({"--backup", "--backup-dir", BackupDir})},
      {"0: --restore, the backup is back", 0, Rom::TheBackup, OtherChipBoard, none, BackupThenUpdate, Restore},
      {"0: --restore, the backup was there already", 0, Rom::AsFound, "PageWrite", none, TakeBackup, Restore},
      // --- 1
      {"1: the updater refused: no adapter that needs this image", 1, Rom::AsFound, "PageWrite", none, nothing,
       Runs(UpdateArgs(), other_domain)},
      {"1: the updater refused: a board of another vendor without -f", 1, Rom::AsFound, "PageWrite",
       [](sim::MachineConfig& c) { c.adapters[0].subsystem = 0x00011234; }, nothing, Runs(UpdateArgs())},
      {"1: the update failed (a cell that never changes)", 1, Rom::NotTheImage, "PageWrite",
       [](sim::MachineConfig& c) { c.adapters[0].faults.flash.stuck.push_back({.offset = 0x200, .mask = 0xFF}); },
       nothing, Runs(UpdateArgs())},
      {"1: a run that ends otherwise once the backup's identification sent a command (a full disk)", 1,
       Rom::AsFound, "PageWrite", none, nothing, Runs(UpdateArgs(), full_disk)},
      {"1: a part that cannot be identified is not written", 1, Rom::AsFound, "TwoAdapters",
       [](sim::MachineConfig& c) {
         c.adapters[0].flash = "none";
         c.adapters[0].contents.clear();
       },
       nothing, Runs(UpdateArgs())},
      {"1: --backup, the backup failed after the part was identified", 1, Rom::AsFound, "PageWrite", none,
       nothing, Runs({"--backup", "--backup-dir", BackupDir}, full_disk)},
      {"1: --restore, the board is not the backup's", 1, Rom::AsFound, "PageWrite", none,
       [](Bench& b) {
         TakeBackup(b);
         // The same kind of board with another subsystem word, written over.
         sim::MachineConfig other = ConfigOf(BoardNamed("PageWrite"));
         other.adapters[0].subsystem = 0x00024244;
         b.machine = std::make_unique<sim::Machine>(other);
         ASSERT_EQ(RunTwin(*b.machine, b.root, UpdateArgs({"-f"})).status, 0);
       },
       Restore},
      {"1: --restore, the write failed", 1, Rom::NotTheBackup, OtherChipBoard, none,
       [](Bench& b) {
         BackupThenUpdate(b);
         // The same board, powered up again with a part whose erase never ends.
         sim::MachineConfig hangs = ConfigOf(BoardNamed(OtherChipBoard));
         hangs.adapters[0].faults.flash.hang = true;
         b.machine = PoweredUpAgain(hangs, *b.machine);
       },
       Restore},
      // --- 2
      {"2: a usage error", 2, Rom::AsFound, "PageWrite", none, nothing,
       [](Bench&) {
         // As main() parses it: the run never starts.
         const char* argv[] = {"bbflash", "-list"};
         linuxapp::AppOptions o;
         TwinRun r;
         std::FILE* sink = std::tmpfile();
         r.status = linuxapp::ParseArguments(2, argv, o, sink, sink).value_or(-1);
         std::fclose(sink);
         return r;
       }},
      {"2: a file named that cannot be used (--image, missing)", 2, Rom::AsFound, "PageWrite", none, nothing,
       Runs(UpdateArgs({"--image", "/images/missing.rom"}))},
      {"2: a file named that cannot be used (--trace, a directory)", 2, Rom::AsFound, "PageWrite", none, nothing,
       [](Bench& b) { return RunTwin(*b.machine, b.root, UpdateArgs({"--trace", b.root.At(BackupDir)})); }},
      {"2: an image that fails its checks (cut short)", 2, Rom::AsFound, "PageWrite", none,
       [](Bench& b) {
         const auto carried = image::PayloadImage();
         WriteFile(b.root.At("/images/short.rom"), Bytes(carried.begin(), carried.begin() + 0x8000));
       },
       Runs(UpdateArgs({"--image", "/images/short.rom"}))},
      {"2: an image built for another device under --yes alone", 2, Rom::AsFound, OtherChipBoard, none, nothing,
       Runs({"--backup-dir", BackupDir, "--yes"})},
      {"2: no terminal and no --yes", 2, Rom::AsFound, "PageWrite", none, nothing, Runs({"--backup-dir", BackupDir})},
      {"2: not root", 2, Rom::AsFound, "PageWrite", none, nothing, Runs(UpdateArgs(), not_root)},
      {"2: the preflight (a driver bound)", 2, Rom::AsFound, "PageWrite", none, nothing,
       Runs(UpdateArgs(), driver_bound)},
      {"2: the lock (another bbflash runs)", 2, Rom::AsFound, "PageWrite", none, nothing,
       [](Bench& b) {
         const int held = ::open(b.root.At("/run/bbflash.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         TwinRun r;
         if (held < 0 || ::flock(held, LOCK_EX) != 0) {
           ADD_FAILURE() << "the test could not hold the lock";
           return r;
         }
         r = RunTwin(*b.machine, b.root, UpdateArgs());
         ::close(held);
         return r;
       }},
      {"2: the reading of the backup (no window for the ROM)", 2, Rom::AsFound, "PageWrite", none, nothing,
       Runs(UpdateArgs(), ram_at_parking)},
      {"2: a question not answered yes", 2, Rom::AsFound, "PageWrite", none, nothing,
       Runs({"--backup-dir", BackupDir}, terminal, "n\n")},
      {"2: a run that went well but whose --trace could not be written whole", 2, Rom::Image, "PageWrite", none,
       nothing,
       [](Bench& b) {
         ForkHooks hooks;
         hooks.at_start = [] {
           // Every file of the run may grow to 512 KB: the backup fits, the trace does not.
           const rlimit cap{512u << 10, 512u << 10};
           ::signal(SIGXFSZ, SIG_IGN);
           if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(124);
         };
         return RunForked(*b.machine, b.root, UpdateArgs({"--trace", b.root.At("/trace.txt")}), {}, hooks);
       }},
      {"2: a run that went well but whose --result could not be written", 2, Rom::Image, "PageWrite", none,
       [](Bench& b) { std::filesystem::create_directories(b.root.At("/out")); },
       [](Bench& b) {
         ForkHooks hooks;
         const std::string out_dir = b.root.At("/out");
         // The result's directory goes away once the run is under way.
         hooks.on_call = [out_dir](SimOs&, const std::string& what, std::uint64_t*) {
           if (what.find("/sys/bus/pci") != std::string::npos) std::filesystem::remove_all(out_dir);
         };
         return RunForked(*b.machine, b.root, UpdateArgs({"--result", "/out/result.json"}), {}, hooks);
       }},
      {"2: --backup refused before any command: the lock", 2, Rom::AsFound, "PageWrite", none, nothing,
       [](Bench& b) {
         const int held = ::open(b.root.At("/run/bbflash.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         TwinRun r;
         if (held < 0 || ::flock(held, LOCK_EX) != 0) {
           ADD_FAILURE() << "the test could not hold the lock";
           return r;
         }
         r = RunTwin(*b.machine, b.root, {"--backup", "--backup-dir", BackupDir});
         ::close(held);
         return r;
       }},
      {"2: --backup refused before any command: the preflight", 2, Rom::AsFound, "PageWrite", none, nothing,
       Runs({"--backup", "--backup-dir", BackupDir}, driver_bound)},
      {"2: --backup refused before any command: no adapter of the maker", 2, Rom::AsFound, "PageWrite", none,
       nothing, Runs({"--backup", "--backup-dir", BackupDir}, other_domain)},
      {"2: --backup refused before any command: a ROM that cannot be read", 2, Rom::AsFound, "PageWrite", none,
       nothing, Runs({"--backup", "--backup-dir", BackupDir}, ram_at_parking)},
      {"2: --restore refused: a backup file that cannot be used (missing)", 2, Rom::AsFound, "PageWrite", none,
       nothing, Runs({"--restore", "/backup/missing.rom", "--yes", "--backup-dir", BackupDir})},
      {"2: --restore refused: a backup file that cannot be used (changed since)", 2, Rom::AsFound, OtherChipBoard,
       none,
       [](Bench& b) {
         BackupThenUpdate(b);
         std::fstream f(b.root.At(b.backup), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0x100);
         f.put('\x5A');
       },
       Restore},
      {"2: --restore refused: a question not answered yes", 2, Rom::AsFound, OtherChipBoard, none,
       BackupThenUpdate,
       [terminal](Bench& b) {
         return RunTwin(*b.machine, b.root, {"--restore", b.backup, "--backup-dir", BackupDir}, terminal, "n\n");
       }},
  };
}

TEST(LinuxTwinExitStatus, EachDocumentedSituationEndsWithItsStatus) {
  const auto carried = image::PayloadImage();
  for (const Situation& s : Situations()) {
    SCOPED_TRACE(s.words);
    const Board& board = BoardNamed(s.board);
    sim::MachineConfig config = ConfigOf(board);
    s.edit(config);
    Bench bench(config);
    s.before(bench);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<Bytes> found;
    for (std::size_t i = 0; i < bench.machine->adapter_count(); ++i) {
      found.push_back(bench.machine->adapter(i).flash() != nullptr ? WindowView(*bench.machine, i) : Bytes());
    }
    // The backup as its file holds it, read before the run (a restore backs the board up again).
    const Bytes backup = bench.backup.empty() ? Bytes() : FileBytes(bench.root.At(bench.backup));

    const TwinRun run = s.run(bench);
    if (std::getenv("TWIN_SHOW") != nullptr) std::printf("%d  %s\n%s---\n", run.status, s.words, run.err.c_str());
    EXPECT_EQ(run.status, s.status) << run.out << run.err;
    EXPECT_FALSE(run.power_lost);

    sim::Machine& m = *bench.machine;
    const bool has_part = m.adapter(0).flash() != nullptr;
    switch (s.rom) {
      case Rom::AsFound:
        for (std::size_t i = 0; i < found.size(); ++i) {
          if (m.adapter(i).flash() != nullptr) {
            EXPECT_TRUE(WindowView(m, i) == found[i]) << "adapter " << i << " changed";
          }
        }
        break;
      case Rom::Image: {
        Bytes want = found[0];
        for (std::uint32_t i = 0; i < board.write_length; ++i) want[i] = i < carried.size() ? carried[i] : std::uint8_t{0xFF};
        EXPECT_TRUE(WindowView(m, 0) == want) << "the image is not what the part holds";
        break;
      }
      case Rom::TheBackup:
        ASSERT_FALSE(backup.empty());
        EXPECT_TRUE(WindowView(m, 0) == backup) << "the backup is not back";
        EXPECT_FALSE(found[0] == backup) << "the row's board already held its backup";
        break;
      case Rom::NotTheImage: {
        ASSERT_TRUE(has_part);
        const Bytes now = WindowView(m, 0);
        EXPECT_FALSE(std::equal(carried.begin(), carried.end(), now.begin())) << "the part holds the image";
        break;
      }
      case Rom::NotTheBackup:
        ASSERT_FALSE(backup.empty());
        EXPECT_FALSE(WindowView(m, 0) == backup) << "the part holds the backup";
        break;
    }
  }
}


// --- The columns

using nlohmann::json;

std::string Hex(std::uint32_t v, int digits, bool upper = true) {
  char t[16];
  std::snprintf(t, sizeof t, upper ? "%0*X" : "%0*x", digits, v);
  return t;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The carried configuration's chip line for a device ID: the first (ASIC or
// ASIC_SF) whose id matches under its mask, read from the configuration's
// text as its header describes the columns (id id_mask chip_type
// flash_bit_reg ...).
struct ChipLine {
  std::string family;
  bool presence_test = false;  // flash_bit_reg is not FFFF
};
ChipLine ChipInConfiguration(std::uint16_t device_id) {
  std::istringstream in{std::string(config::BuiltinConfigText())};
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = Words(line);
    if (w.size() < 5 || (w[0] != "ASIC" && w[0] != "ASIC_SF")) continue;
    const auto id = static_cast<std::uint16_t>(std::stoul(w[1], nullptr, 16));
    const auto mask = static_cast<std::uint16_t>(std::stoul(w[2], nullptr, 16));
    if ((device_id & mask) == id) return {w[3], w[4] != "FFFF"};
  }
  return {};
}

bool IsSerial(const sim::FlashPart& part) {
  return part.spec().kind == sim::PartKind::SerialOpcode || part.spec().kind == sim::PartKind::SerialController;
}

// The first adapter whose I/O and memory decoding are on: the boot display,
// as the kernel's VGA arbiter names it (boot_vga).
std::size_t BootAdapter(sim::Machine& m) {
  for (std::size_t i = 0; i < m.adapter_count(); ++i) {
    if ((m.adapter(i).config_value(0x04) & 3u) == 3u) return i;
  }
  return m.adapter_count();
}

// Two boards, the second at device 2 (device/function byte 0x10), a driver
// bound to it: the listing's every column has something to say.
sim::MachineConfig ListedMachine() {
  sim::MachineConfig c = ConfigOf(BoardNamed("TwoAdapters"));
  c.adapters.at(1).device = 2;
  return c;
}

TEST(LinuxTwinManual, EachListingColumnHoldsWhatTheManualSays) {
  sim::Machine machine(ListedMachine());
  KernelView view;
  const std::string second = "0000:02:02.0";
  view.drivers[second] = "zarvofb";
  TwinRoot root;
  const TwinRun table = RunTwin(machine, root, {"--list"}, view);
  ASSERT_EQ(table.status, 0) << table.err;
  const TwinRun as_json = RunTwin(machine, root, {"--list", "--json"}, view);
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  const json doc = json::parse(as_json.out);
  ASSERT_EQ(doc["adapters"].size(), machine.adapter_count()) << as_json.out;
  const std::size_t boot = BootAdapter(machine);
  ASSERT_LT(boot, machine.adapter_count());

  // The table: N* BB DF DEVI FAMILY FL PTID PART PERM LOCK SIZE, one row per
  // adapter in scan order (bus order here).
  // PART may be two words ("ST M25P10"): the columns after it are counted from the end.
  std::vector<std::vector<std::string>> rows;
  {
    std::istringstream in(table.out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> w = Words(line);
      if (w.size() < 11 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
      std::string part = w[7];
      for (std::size_t k = 8; k + 3 < w.size(); ++k) part += " " + w[k];
      rows.push_back({w[0], w[1], w[2], w[3], w[4], w[5], w[6], part, w[w.size() - 3], w[w.size() - 2], w.back()});
    }
  }
  ASSERT_EQ(rows.size(), machine.adapter_count()) << table.out;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    SCOPED_TRACE("adapter " + std::to_string(i));
    const sim::AdapterConfig& a = machine.config().adapters[i];
    const sim::FlashPart& part = *machine.adapter(i).flash();
    const std::vector<std::string>& r = rows[i];
    EXPECT_EQ(r[0], std::to_string(i) + (i == boot ? "*" : "")) << "N*: the scan's number, * the boot device";
    EXPECT_EQ(r[1], Hex(a.bus, 2)) << "BB: the bus";
    EXPECT_EQ(r[2], Hex(a.device * 8u, 2)) << "DF: device x 8 + function";
    EXPECT_EQ(r[3], Hex(a.device_id, 4)) << "DEVI: the device ID";
    const ChipLine chip = ChipInConfiguration(a.device_id);
    ASSERT_FALSE(chip.family.empty());
    EXPECT_EQ(r[4], chip.family) << "FAMILY: the configuration's family";
    // These chips' entries have no presence test; one that has it shows "yes" when it passed.
    ASSERT_FALSE(chip.presence_test);
    EXPECT_EQ(r[5], "-") << "FL: no flash-presence test in the chip's entry";
    // A listing sends no command to a part: no JEDEC ID, no part name of a
    // parallel part, no lock probe (the manual: "the part and locked columns show -").
    EXPECT_EQ(r[6], "-") << "PTID";
    EXPECT_EQ(r[9], "-") << "LOCK";
    if (IsSerial(part)) {
      EXPECT_NE(r[7].find(part.spec().name), std::string::npos) << "PART: the serial ROM type";
      EXPECT_EQ(r[8], "-") << "PERM of a serial ROM";
      EXPECT_EQ(r[10], "0x" + Hex(part.spec().size, 1)) << "SIZE: the serial ROM type's size";
    } else {
      EXPECT_EQ(r[7], "-") << "PART of a parallel part";
    }

    // The JSON listing.
    const json& j = doc["adapters"][i];
    EXPECT_EQ(j["slot"], "0000:" + Hex(a.bus, 2, false) + ":" + Hex(a.device, 2, false) + ".0");
    EXPECT_EQ(j["device_id"], "0x" + Hex(a.device_id, 4));
    EXPECT_EQ(j["family"], chip.family);
    EXPECT_EQ(j["flash_present"], nullptr) << "no presence test";
    EXPECT_EQ(j["bus"], a.bus);
    EXPECT_EQ(j["device"], a.device);
    EXPECT_EQ(j["subsystem"], "0x" + Hex(a.subsystem, 8));
    EXPECT_EQ(j["rom"], IsSerial(part) ? "serial" : "parallel");
    EXPECT_EQ(j["lock"], nullptr) << "a listing never probes the lock";
    if (IsSerial(part)) {
      EXPECT_NE(j["part"].get<std::string>().find(part.spec().name), std::string::npos) << "the serial ROM type";
      EXPECT_EQ(j["size"], part.spec().size) << "the serial ROM type's size";
    } else {
      EXPECT_EQ(j["part"], nullptr) << "a listing does not identify a parallel part";
    }
    EXPECT_EQ(j["boot_device"], i == boot);
  }
  // Per function: the BARs as the kernel records them (the machine's
  // configuration words), the driver bound.
  ASSERT_EQ(doc["functions"].size(), machine.adapter_count()) << as_json.out;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    SCOPED_TRACE("function " + std::to_string(i));
    const json& f = doc["functions"][i];
    const sim::AdapterConfig& a = machine.config().adapters[i];
    const std::string slot = "0000:" + Hex(a.bus, 2, false) + ":" + Hex(a.device, 2, false) + ".0";
    EXPECT_EQ(f["slot"], slot);
    EXPECT_EQ(f["driver"], slot == second ? json("zarvofb") : json(nullptr));
    EXPECT_EQ(f["boot_vga"], i == boot);
    for (unsigned b = 0; b < 3; ++b) {
      const std::uint32_t word = machine.adapter(i).config_value(static_cast<std::uint8_t>(0x10 + 4 * b));
      const bool io = (word & 1u) != 0;
      const std::uint32_t base = word & (io ? ~3u : ~15u);
      ASSERT_LT(b, f["bars"].size()) << f.dump();
      const json& bar = f["bars"][b];
      EXPECT_EQ(bar["start"], "0x" + Hex(base, 1)) << bar.dump();
      EXPECT_EQ(bar["kind"], io ? "io" : "mem") << bar.dump();
    }
  }
  EXPECT_EQ(doc["update_possible"], false) << "a driver is bound";
}

// The history's columns and keys against the runs: the time the run began,
// the slot, the device ID, the kind of run, the part, the BIOS part numbers
// read from the ROM before and from the image, the outcome (the part holds
// the image) and the backup (the ROM as it was).
TEST(LinuxTwinManual, EachHistoryColumnHoldsWhatTheManualSays) {
  const Board& board = BoardNamed("PageWrite");
  sim::MachineConfig config = ConfigOf(board);
  sim::Machine machine(config);
  TwinRoot root;
  const Bytes before = WindowView(machine, 0);
  const sim::Nanos began = machine.clock().now();
  const TwinRun run = RunTwin(machine, root, UpdateArgs());
  ASSERT_EQ(run.status, 0) << run.err;
  const TwinRun listed = RunTwin(machine, root, {"--history", "--json", "--backup-dir", BackupDir});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json doc = json::parse(listed.out);
  ASSERT_EQ(doc["runs"].size(), 1u) << listed.out;
  const json& h = doc["runs"][0];

  // A BIOS part number as the ROM's text holds it: "907-" and 9 more characters.
  const auto part_number = [](const Bytes& rom) {
    const std::string text(rom.begin(), rom.end());
    const std::size_t at = text.find("907-");
    return at == std::string::npos ? std::string() : text.substr(at, 13);
  };
  const auto carried = image::PayloadImage();
  const sim::DosDateTime& start = config.start;
  // The machine's clock at the run's start, as local time (to the second).
  std::uint64_t s = start.seconds + 60ull * (start.minutes + 60ull * start.hours) + began / 1'000'000'000ull;
  char time[32];
  std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02llu:%02llu:%02llu", start.year, start.month, start.day,
                static_cast<unsigned long long>(s / 3600 % 24), static_cast<unsigned long long>(s / 60 % 60),
                static_cast<unsigned long long>(s % 60));
  ASSERT_LT(s, 24ull * 3600) << "the run crosses midnight";

  EXPECT_EQ(h["time"], time) << "the local time the run began";
  EXPECT_EQ(h["slot"], "0000:01:00.0");
  EXPECT_EQ(h["device_id"], "0x" + Hex(config.adapters[0].device_id, 4));
  EXPECT_EQ(h["kind"], "update");
  EXPECT_EQ(h["part"], std::string(machine.adapter(0).flash()->spec().name));
  EXPECT_EQ(h["bios_before"], part_number(before));
  EXPECT_EQ(h["bios_after"], part_number(Bytes(carried.begin(), carried.end())));
  EXPECT_EQ(h["sha256_before"], common::Sha256Hex(before));
  const Bytes after = WindowView(machine, 0);
  EXPECT_EQ(h["sha256_after"], common::Sha256Hex(after));
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), after.begin())) << "the part does not hold the image";
  EXPECT_EQ(h["outcome"], "written");
  ASSERT_TRUE(h["backup"].is_string());
  EXPECT_TRUE(FileBytes(root.At(h["backup"].get<std::string>())) == before) << "the backup is not the ROM as it was";

  // --history: the same, one row per run, in the manual's order of columns
  // (time, slot, device ID, kind, part, BIOS part number before and after,
  // outcome, backup).
  const TwinRun text = RunTwin(machine, root, {"--history", "--backup-dir", BackupDir});
  ASSERT_EQ(text.status, 0) << text.err;
  std::istringstream in(text.out);
  std::string head, row;
  std::getline(in, head);
  std::getline(in, row);
  std::vector<std::string> want;
  for (const char* key : {"time", "slot", "device_id", "kind", "part", "bios_before", "bios_after", "outcome", "backup"}) {
    want.push_back(h[key].get<std::string>());
  }
  EXPECT_EQ(Words(row), want) << text.out;
}

}  // namespace
}  // namespace bbflash::twin
