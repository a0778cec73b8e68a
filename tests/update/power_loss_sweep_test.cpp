// A few cuts of the power-loss sweep per board kind (the full sweep is the
// power_sweep program): whatever the moment, the run after the cut either
// leaves the board right or says it failed. Where the bytes the update does
// not own were already gone from the part at the cut (the window between an
// erase, or a probe's first write, and the moment they are back), the next
// run puts them back from the recovery record the cut run left.

#include <gtest/gtest.h>

#include "support/power_sweep.h"

namespace bbflash::testing {
namespace {

TEST(PowerLossSweep, NoCutLosesData) {
  for (const SweepKind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const sim::Nanos run = UncutRunTime(kind);
    std::vector<CutResult> cuts;
    for (const int percent : {15, 45, 80}) {
      cuts.push_back(Cut(kind, run * percent / 100));
      const CutResult& c = cuts.back();
      EXPECT_TRUE(c.cut_happened) << percent << "%";
      EXPECT_NE(c.end, CutEnd::Lost) << "lost at " << percent << "% of the run ("
                                     << (c.in_window ? "in" : "outside") << " the window):\n"
                                     << c.second_console;
      EXPECT_EQ(c.hdcp_lost, 0u) << percent << "%";
    }
    const SweepRow row = Summarise(kind, cuts);
    EXPECT_EQ(row.tried, cuts.size());
    EXPECT_EQ(row.lost, 0u);
  }
}

// The judge itself: an update cut before it started recovers on the next run;
// the same kind cut inside its chip erase is in the window, and the next run
// puts the HDCP area back from the record and says so, even when that run is
// cut as well.
TEST(PowerLossSweep, JudgesRecoveryAndTheWindow) {
  const std::vector<SweepKind> kinds = Kinds();
  const SweepKind* serial = nullptr;
  for (const SweepKind& k : kinds) {
    if (k.name.starts_with("serial opcode")) serial = &k;
  }
  ASSERT_NE(serial, nullptr);
  const CutResult early = Cut(*serial, 5 * sim::Ms);
  EXPECT_TRUE(early.cut_happened);
  EXPECT_EQ(early.end, CutEnd::Recovered) << early.second_console;
  EXPECT_FALSE(early.in_window);

  // Find the erase: the first tenth of the run at which the HDCP area is gone.
  bool found = false;
  const sim::Nanos run = UncutRunTime(*serial);
  for (int tenth = 1; tenth < 10; ++tenth) {
    const CutResult c = Cut(*serial, run * tenth / 10);
    if (!c.in_window) continue;
    found = true;
    EXPECT_EQ(c.end, CutEnd::Recovered) << c.second_console;
    EXPECT_EQ(c.kept_lost, 0u);
    EXPECT_NE(c.second_console.find("left at risk by an interrupted run"), std::string::npos) << c.second_console;
    // The run that replays the record is cut too, inside the erase its
    // restore needs: the record is still there for a third run.
    const CutResult again = Cut(*serial, run * tenth / 10, 500 * sim::Ms);
    EXPECT_EQ(again.end, CutEnd::Recovered) << again.second_console;
    EXPECT_EQ(again.kept_lost, 0u);
    break;
  }
  EXPECT_TRUE(found) << "no cut fell inside the chip erase";
}

}  // namespace
}  // namespace bbflash::testing
