// bbflash-sim --sweep on a board file written here, as a vendor would run it:
// every cut is followed by a run that mends the board, judged by the end flash
// alone; and the negative control, the same board on a disk that ignores
// fsync, where the recovery records vanish with the power and the same sweep
// must report the bytes lost.
//
// The sweep's verdicts are checked against a judge of these tests' own: one
// cut in the window is made by hand (power_loss_at_ms, then a second run from
// the --state the cut left), and the part's array afterwards is compared with
// the end flash worked out here: the image then 0xFF up to 0x10000, the rest of
// the part as it was (a straight board: window order is the part's order).

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/cli_fixture.h"

namespace bbflash::testing {
namespace {

class Sweep : public BbflashSim {
 protected:
  // A byte-program part of 128 KiB on the maker's own board, an HDCP chip:
  // the update writes the first 0xFC00 bytes, and its chip erase takes the
  // rest of the part with it (the HDCP area among it), which the updater keeps
  // in a recovery record until it is written back.
  fs::path Board(const std::string& extra) {
    const fs::path rom = Roms() / "older_bios_128k.bin";
    std::string toml = extra +
                       "key_at_ms = 0\n"
                       "max_virtual_s = 300\n"
                       "[[adapter]]\n"
                       "bus = 1\n"
                       "device = 0\n"
                       "device_id = 0x0531\n"
                       "subsystem = 0x00014244\n"
                       "strap = 4\n"
                       "flash = \"SST39SF010\"\n"
                       "contents = \"" + rom.string() + "\"\n";
    return Write(extra.find("power_loss") == std::string::npos ? "vendor_board.toml" : "cut_board.toml", toml);
  }

  // The image both runs carry: the first 0xD000 bytes of the fixture that
  // holds it followed by 0xFF up to 64 KiB. What the part must hold after a
  // run that says it wrote it: that up to 0xFC00, the rest as at the start.
  void SetUp() override {
    BbflashSim::SetUp();
    const std::string then_ff = ReadText(Roms() / "payload_then_ff_64k.bin");
    ASSERT_EQ(then_ff.size(), 0x10000u);
    payload_ = Write("payload.bin", then_ff.substr(0, 0xD000));
    // What the part must hold after any run that says it wrote the image.
    want_ = std::vector<std::uint8_t>(then_ff.begin(), then_ff.begin() + 0xFC00);
    const std::string start = ReadText(Roms() / "older_bios_128k.bin");
    ASSERT_EQ(start.size(), 0x20000u);
    want_.insert(want_.end(), start.begin() + 0xFC00, start.end());
  }

  static fs::path Roms() { return fs::path(BBFLASH_SOURCE_DIR) / "tests" / "scenarios" / "roms"; }

  nlohmann::json SweepOf(const fs::path& board, int cuts, int expect_status) {
    const fs::path result = dir_ / "sweep.json";
    const Result r = Run("--sweep " + std::to_string(cuts) + " --machine " + Q(board) + " --payload " + Q(payload_) +
                         " --jobs 2 --result " + Q(result));
    EXPECT_EQ(r.status, expect_status) << r.out << r.err;
    // On a pipe: the table and the summary, no progress bar.
    EXPECT_NE(r.out.find("| vendor_board |"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    nlohmann::json doc;
    EXPECT_NO_THROW(doc = nlohmann::json::parse(ReadText(result))) << ReadText(result);
    return doc;
  }

  // The board file cut at `at_ms` and run again from what the cut left: the
  // bytes of the part that differ from the end flash this test expects.
  int DifferingAfterCut(const std::string& extra, int at_ms) {
    const fs::path state = dir_ / ("state-" + std::to_string(++cuts_made_));
    const fs::path cut = Board(extra + "power_loss_at_ms = " + std::to_string(at_ms) + "\n");
    const Result first = Run("--machine " + Q(cut) + " --payload " + Q(payload_) + " --state " + Q(state));
    EXPECT_NE(first.err.find("power"), std::string::npos) << first.err;
    const Result second = Run("--machine " + Q(Board(extra)) + " --payload " + Q(payload_) + " --state " + Q(state));
    const std::string after = ReadText(state / "adapter-01-00.bin");
    EXPECT_EQ(after.size(), want_.size()) << second.err;
    int differing = 0;
    for (std::size_t i = 0; i < after.size() && i < want_.size(); ++i) {
      if (static_cast<std::uint8_t>(after[i]) != want_[i]) ++differing;
    }
    return differing;
  }

  fs::path payload_;
  std::vector<std::uint8_t> want_;
  int cuts_made_ = 0;
};

// The sweep of the board file mends every cut; on a disk that ignores fsync
// the same sweep loses the cuts inside the window. One of those cuts, made by
// hand and judged here, shows both verdicts are the flash's.
TEST_F(Sweep, VendorBoardFileAndADiskThatIgnoresFsync) {
  const nlohmann::json doc = SweepOf(Board(""), 12, 0);
  ASSERT_EQ(doc["boards"].size(), 1u) << doc.dump(2);
  const nlohmann::json& b = doc["boards"][0];
  ASSERT_FALSE(b.contains("problem")) << b.dump(2);
  EXPECT_GE(b["cuts"].get<int>(), 12);  // the even ones, and more after each burst
  EXPECT_EQ(b["lost"], 0);
  EXPECT_EQ(b["mended"].get<int>() + b["said_failed"].get<int>(), b["cuts"].get<int>());
  // The sweep reached the window in which the kept bytes lived only in the
  // record: without that, the control below would prove nothing.
  EXPECT_GT(b["cuts_in_window"].get<int>(), 0) << b.dump(2);
  EXPECT_GT(b["longest_at_risk_ms"].get<double>(), 0.0) << b.dump(2);
  EXPECT_TRUE(b["losing_cuts"].empty());

  const std::string disk = "disk = \"ignores-fsync\"\n";
  const nlohmann::json control = SweepOf(Board(disk), 12, 1);
  ASSERT_EQ(control["boards"].size(), 1u) << control.dump(2);
  const nlohmann::json& c = control["boards"][0];
  ASSERT_FALSE(c.contains("problem")) << c.dump(2);
  EXPECT_EQ(c["cuts"], b["cuts"]);  // the same moments
  EXPECT_GT(c["lost"].get<int>(), 0) << c.dump(2);
  ASSERT_EQ(c["losing_cuts"].size(), c["lost"].get<std::size_t>());
  for (const nlohmann::json& cut : c["losing_cuts"]) {
    // Lost where the kept bytes had gone from the part with the erase: the
    // record holding them went with the power.
    EXPECT_TRUE(cut["in_window"].get<bool>()) << cut.dump();
    EXPECT_GT(cut["kept_bytes_lost"].get<int>(), 0) << cut.dump();
    EXPECT_EQ(cut["run_after"], "written") << cut.dump();
  }

  // The middle losing moment (to the millisecond: well inside the window),
  // cut by hand and judged here: mended on the durable disk, the kept bytes
  // gone on the other.
  ASSERT_FALSE(c["losing_cuts"].empty());
  const nlohmann::json& middle = c["losing_cuts"][c["losing_cuts"].size() / 2];
  const int at_ms = static_cast<int>(middle["at_ms"].get<double>() + 0.5);
  EXPECT_EQ(DifferingAfterCut("", at_ms), 0);
  EXPECT_GT(DifferingAfterCut(disk, at_ms), 0);
}

TEST_F(Sweep, UsageErrors) {
  struct Case {
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"--sweep 0", "--sweep 0: expected a count"},
      {"--sweep x", "--sweep x: expected a count"},
      {"--sweep 5 --trace t.txt", "--sweep does not go with --trace"},
      {"--sweep 5 --jobs 0", "--jobs 0: expected a count"},
      {"--sweep 5 --machine", "--machine needs a value"},
      {"--sweep 5 --sweep 6", "--sweep given twice"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
}

}  // namespace
}  // namespace bbflash::testing
