// What bbflash does with the progress hook: a line on a terminal's standard
// error, rewritten in place, and real-time priority while erasing or writing.

#include <gtest/gtest.h>

#include <cstdio>

#include "bbflash/progress_meter.h"
#include "linux/fake_root.h"

namespace bbflash::linuxtest {
namespace {

std::string Text(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

TEST(ProgressMeter, ShowsPhaseBytesAndEstimateOnATerminalAndHoldsRealtimeOnlyWhileWriting) {
  FakeRoot root;
  RecordingOs os(root.path());
  os.clock_ns = 0;
  std::FILE* err = std::tmpfile();
  {
    linuxapp::ProgressMeter meter(os, err, true);
    meter.Report(ProgressPhase::Write, 0, 65536);
    *os.clock_ns += 2'000'000'000;
    meter.Report(ProgressPhase::Write, 16384, 65536);  // a quarter in 2 s: 6 s left
    meter.Report(ProgressPhase::Write, 65536, 65536);
    meter.Report(ProgressPhase::Verify, 0, 65536);
    meter.EndLine();  // the console is about to print
    meter.Report(ProgressPhase::Verify, 65536, 65536);
  }
  EXPECT_EQ(Text(err),
            "\rWriting     0% (0 of 65536 bytes)                 "
            "\rWriting    25% (16384 of 65536 bytes), about 6 s left "
            "\rWriting   100% (65536 of 65536 bytes)                 \n"
            "\rVerifying   0% (0 of 65536 bytes)                 \n"
            "\rVerifying 100% (65536 of 65536 bytes)                 \n");
  EXPECT_EQ(os.events, (std::vector<std::string>{"realtime on", "realtime off"}));
  std::fclose(err);
}

TEST(ProgressMeter, PrintsNothingWhenStandardErrorIsNotATerminal) {
  FakeRoot root;
  RecordingOs os(root.path());
  std::FILE* err = std::tmpfile();
  {
    linuxapp::ProgressMeter meter(os, err, false);
    meter.Report(ProgressPhase::Erase, 0, 1024);
    meter.Report(ProgressPhase::Write, 1024, 1024);
  }
  EXPECT_EQ(Text(err), "");
  EXPECT_EQ(os.events, (std::vector<std::string>{"realtime on", "realtime off"}));  // the priority still counts
  std::fclose(err);
}

}  // namespace
}  // namespace bbflash::linuxtest
