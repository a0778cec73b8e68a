// The trace: choosing kinds of line, folding repeated polls, console lines, and
// the DOS-clock wait that steps over same-tick time calls without a trace of it
// showing anywhere (time, results, trace lines).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/dos_clock.h"
#include "sim/dos_time.h"
#include "sim/machine.h"
#include "common/trace.h"

namespace bbflash::sim {
namespace {

// Each item of a comma list is a kind name or a pattern with '*' standing for any run of
// characters, and the kinds picked are ORed together, so a kind named twice still sets one bit.
TEST(TraceKinds, ListsOfNamesAndPatternsChooseTheKinds) {
  const auto bit = [](common::TraceKind k) { return common::KindBit(k); };
  struct Case {
    const char* list;
    common::TraceKinds want;
  };
  // 'pci-*' picks both PCI kinds, '*-read' the three reads, and 'm*' both memory kinds and map.
  const Case cases[] = {
      {"map", bit(common::TraceKind::Map)},
      {"pci-*", bit(common::TraceKind::PciRead) | bit(common::TraceKind::PciWrite)},
      {"pci-*,map,mem-write",
       bit(common::TraceKind::PciRead) | bit(common::TraceKind::PciWrite) | bit(common::TraceKind::Map) | bit(common::TraceKind::MemWrite)},
      {"*-read", bit(common::TraceKind::PciRead) | bit(common::TraceKind::MemRead) | bit(common::TraceKind::IoRead)},
      {"*", common::AllTraceKinds},
      {"m*", bit(common::TraceKind::MemRead) | bit(common::TraceKind::MemWrite) | bit(common::TraceKind::Map)},
      {"console,end", bit(common::TraceKind::Console) | bit(common::TraceKind::End)},
      {"time,time", bit(common::TraceKind::Time)},
  };
  for (const Case& c : cases) {
    common::TraceKinds got = 0;
    std::string bad;
    EXPECT_TRUE(common::ParseTraceKinds(c.list, got, bad)) << c.list;
    EXPECT_EQ(got, c.want) << c.list;
  }
  struct Bad {
    const char* list;
    const char* item;
  };
  // A failing list makes the call return false and sets bad to the item that fails, which is the
  // empty string for an empty list, a doubled comma or a trailing one; bad starts as "unset" so a
  // bad left unwritten shows.
  for (const Bad& b : {Bad{"maps", "maps"}, Bad{"map,,time", ""}, Bad{"", ""}, Bad{"pci-read,x*", "x*"},
                       Bad{"map,", ""}}) {
    common::TraceKinds got = 0;
    std::string bad = "unset";
    EXPECT_FALSE(common::ParseTraceKinds(b.list, got, bad)) << b.list;
    EXPECT_EQ(bad, b.item) << b.list;
  }
  // Every kind has its own name, and the default leaves only console text out.
  for (unsigned k = 0; k < common::TraceKindCount; ++k) {
    common::TraceKinds got = 0;
    std::string bad;
    // Parsing a kind's own name must give exactly bit k, which ties each kind's number to its bit
    // and shows no two kinds share a name.
    ASSERT_TRUE(common::ParseTraceKinds(common::TraceKindName(static_cast<common::TraceKind>(k)), got, bad));
    EXPECT_EQ(got, common::TraceKinds{1} << k) << common::TraceKindName(static_cast<common::TraceKind>(k));
  }
  EXPECT_EQ(common::DefaultTraceKinds | common::KindBit(common::TraceKind::Console), common::AllTraceKinds);
  EXPECT_EQ(common::DefaultTraceKinds & common::KindBit(common::TraceKind::Console), 0u);
}

TEST(TraceNumbers, HexAndDecimalAsPrintfWouldWriteThem) {
  struct Case {
    std::uint32_t value;
    unsigned width;
  };
  // Zero and the largest value of each width, one past it (wider than the
  // width: more digits), odd digit counts, every letter and digit.
  for (const Case c : {Case{0, 1}, Case{0x5A, 1}, Case{0xFF, 1}, Case{0x100, 1}, Case{0x1FF, 1},
                       Case{0xFFFFFFFFu, 1}, Case{0, 2}, Case{0x7190, 2}, Case{0xFFFF, 2}, Case{0x10000, 2},
                       Case{0x12345, 2}, Case{0xABCDEF, 3}, Case{0x1000000, 3}, Case{0, 4}, Case{1, 4},
                       Case{0xCAFE, 4}, Case{0x01234567, 4}, Case{0x89ABCDEFu, 4}, Case{0xFFFFFFFFu, 4}}) {
    char want[32];
    // Width counts bytes, and printf pads to two digits a byte without cutting: 0x100 at width 1
    // stays 0x100, while 0 at width 4 gives 0x00000000.
    std::snprintf(want, sizeof want, "0x%0*X", static_cast<int>(c.width * 2), c.value);
    EXPECT_EQ(common::HexOfWidth(c.value, c.width), want) << c.width;
    // HexOfWidthTo writes into the caller's buffer; sixteen bytes hold 0x and eight digits.
    char buf[16];
    EXPECT_EQ(common::HexOfWidthTo(buf, c.value, c.width), want) << c.width;
  }
  for (const std::uint32_t v : {0u, 0x9u, 0xAu, 0x10u, 0xFu, 0x20000u, 0xE0000000u, 0xFFFFFFFFu}) {
    char want[32];
    std::snprintf(want, sizeof want, "0x%X", v);
    EXPECT_EQ(common::Hex(v), want);
  }
  // Every change in the number of digits around a power of ten that matters
  // (eight digits, 2^32, sixteen digits) and the largest 64-bit value.
  for (const std::uint64_t v : {0ull, 7ull, 9ull, 10ull, 99ull, 100ull, 999'999ull, 1'000'000ull, 99'999'999ull,
                                100'000'000ull, 4'294'967'295ull, 4'294'967'296ull, 61'571'514'000ull,
                                9'999'999'999'999'999ull, 10'000'000'000'000'000ull,
                                10'000'000'000'000'000'000ull, 18'446'744'073'709'551'615ull}) {
    char want[32];
    std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
    // Twenty-four bytes hold the twenty digits of the largest 64-bit value.
    char buf[24];
    EXPECT_EQ(common::DecimalTo(buf, v), want);
  }
}

// What a FileTrace wrote to its file.
template <typename Write>
std::string FileTraceText(Write write) {
  std::string text;
  std::FILE* f = std::tmpfile();
  // With no temporary file the returned text can match no expected trace, so the caller's
  // comparison fails.
  if (f == nullptr) return "(no temporary file)";
  {
    // The trace lives in its own scope so it is gone before the file is rewound and read, and
    // whatever it held back is in the file by then.
    common::FileTrace t(f);
    write(t);
  }
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(FileTrace, TimesAsPrintfWouldWriteThem) {
  // A time line's last six digits are written apart from the ones before them,
  // which are kept from one line to the next: times on either side of a
  // millisecond and of a second, where the leading digits change and grow,
  // going back, and runs of lines that count on across those boundaries.
  const std::vector<Nanos> times = {0,           1,           999'999,         1'000'000,   1'000'001,
                                    9'999'999,   10'000'000,  999'999'999,     1'000'000'000, 1'000'000'001,
                                    999'000'000, 1'000'999'999, 1'001'000'000, 61'999'999'999, 62'000'000'000,
                                    5,           18'446'744'073'709'551'615u};
  struct Run {
    Nanos first, step;
    std::uint64_t count;
  };
  // Each run stands for count lines at first + i*step: the first gives 999970000, 999985000,
  // 1000000000 and 1000015000, crossing a second and growing from nine digits to ten; the last
  // goes 1999000000, 1999999999, 2000999998.
  const std::vector<Run> runs = {{999'970'000, 15'000, 4}, {999'999'998, 1, 3}, {1'999'000'000, 999'999, 3}};
  std::string want;
  char digits[32];
  // Each time gives two lines, a plain one and an access line, and the three runs follow all of
  // them.
  for (const Nanos t : times) {
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(t));
    // Empty fields come out as '-', and an access line shows its space and address as one target
    // and its value in two hex digits a byte.
    want += std::string(digits) + " wait-ms - - 1\n";
    want += std::string(digits) + " mem-read rom:0xD0000000 1 0x0A\n";
  }
  for (const Run& r : runs) {
    for (std::uint64_t i = 0; i < r.count; ++i) {
      std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(r.first + i * r.step));
      want += std::string(digits) + " time - - 09:00:00.00\n";
    }
  }
  const std::string got = FileTraceText([&](common::FileTrace& t) {
    for (const Nanos time : times) {
      t.Line(time, "wait-ms", "", "", "1");
      t.Access(time, "mem-read", "rom", 0xD0000000u, 1, 0x0A);
    }
    for (const Run& r : runs) t.Repeat(r.first, r.step, r.count, "time", "", "", "09:00:00.00");
  });
  EXPECT_EQ(got, want);
}

// A sink that keeps every line as its sink-level call.
void Feed(common::TraceSink& s, const std::vector<std::vector<std::string>>& lines) {
  // Each inner list is time, op, target, width and value in that order, the time parsed as a
  // decimal number.
  for (const auto& l : lines) s.Line(std::stoull(l[0]), l[1], l[2], l[3], l[4]);
}

TEST(FoldingTrace, IdenticalPollsInARowBecomeOneLineWithTheirCount) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> in;
    const char* want;
  };
  // A run comes out as its last line with ' xN' after it, so reads at 1000, 2000 and 3000 give one
  // line at 3000 ending x3; a line that stands alone gets no count, and a run needs op, target,
  // width and value all alike.
  const std::vector<Case> cases = {
      {"a poll three times, then another line",
       {{"1000", "mem-read", "regs:0xE00001C0", "4", "0x00001100"},
        {"2000", "mem-read", "regs:0xE00001C0", "4", "0x00001100"},
        {"3000", "mem-read", "regs:0xE00001C0", "4", "0x00001100"},
        {"4000", "mem-read", "regs:0xE00001C0", "4", "0x00000000"}},
       "3000 mem-read regs:0xE00001C0 4 0x00001100 x3\n4000 mem-read regs:0xE00001C0 4 0x00000000\n"},
      {"a line once stays as it was",
       {{"15000", "time", "", "", "09:00:00.00"}, {"25000", "key", "", "", "0"}},
       "15000 time - - 09:00:00.00\n25000 key - - 0\n"},
      {"writes never fold",
       {{"1000", "mem-write", "rom:0xD0005555", "1", "0xAA"}, {"2000", "mem-write", "rom:0xD0005555", "1", "0xAA"}},
       "1000 mem-write rom:0xD0005555 1 0xAA\n2000 mem-write rom:0xD0005555 1 0xAA\n"},
      {"another target ends the run",
       {{"1000", "mem-read", "rom:0xD0000000", "1", "0xFF"},
        {"2000", "mem-read", "rom:0xD0000001", "1", "0xFF"},
        {"3000", "mem-read", "rom:0xD0000001", "1", "0xFF"}},
       "1000 mem-read rom:0xD0000000 1 0xFF\n3000 mem-read rom:0xD0000001 1 0xFF x2\n"},
      {"another width ends the run",
       {{"1000", "pci-read", "01:00.0+0x00", "2", "0x5A56"}, {"2000", "pci-read", "01:00.0+0x00", "4", "0x5A56"}},
       "1000 pci-read 01:00.0+0x00 2 0x5A56\n2000 pci-read 01:00.0+0x00 4 0x5A56\n"},
      {"a line between two polls keeps them apart",
       {{"10", "key", "", "", "0"}, {"20", "wait-ms", "", "", "1"}, {"30", "key", "", "", "0"},
        {"40", "key", "", "", "0"}},
       "10 key - - 0\n20 wait-ms - - 1\n40 key - - 0 x2\n"},
  };
  for (const Case& c : cases) {
    // out is read outside the inner scope because the last run of each case is still held by the
    // fold when the feeding ends.
    common::StringTrace out;
    {
      common::FoldingTrace fold(out);
      Feed(fold, c.in);
    }  // the held line goes out when the sink goes
    EXPECT_EQ(out.text(), c.want) << c.what;
  }
}

TEST(FileTrace, RepeatedLinesAreTheLinesOneByOne) {
  struct Case {
    Nanos first, step;
    std::uint64_t count;
  };
  // Across a change in the number of digits, carries through several digits,
  // a step of 0 and a step with more digits than the first time.
  for (const Case c : {Case{99'990, 5, 5}, Case{15'000, 15'000, 70}, Case{1'999'985'000, 15'000, 3}, Case{7, 0, 3},
                       Case{0, 123'456'789, 4}, Case{9'999'999'999'999'999'990u, 3, 4}}) {
    // texts[0] comes from one Repeat call and texts[1] from count Line calls, and they must match
    // byte for byte; {99'990, 5, 5} runs 99990 to 100010, from five digits to six, and the last
    // case ends at 9999999999999999999.
    std::string texts[2];
    for (int by_line = 0; by_line < 2; ++by_line) {
      std::FILE* f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      {
        common::FileTrace t(f);
        if (by_line != 0) {
          for (std::uint64_t i = 0; i < c.count; ++i) t.Line(c.first + i * c.step, "time", "", "", "09:00:00.00");
        } else {
          t.Repeat(c.first, c.step, c.count, "time", "", "", "09:00:00.00");
        }
      }
      std::rewind(f);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) texts[by_line].append(buf, n);
      std::fclose(f);
    }
    EXPECT_EQ(texts[0], texts[1]) << c.first << " + " << c.step << " x " << c.count;
    // The newline count rules out lines merged or dropped, which matters for the step of 0 where
    // every line reads alike.
    EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '\n'), static_cast<long>(c.count));
  }
}

TEST(FileTrace, WritesWhatTheInMemoryTraceKeeps) {
  // Times one after the other that share their leading digits or not (the
  // same millisecond, the next, far apart, back again, below a millisecond,
  // the largest), and fields of every short length, empty and longer than a line may be.
  const std::vector<Nanos> times = {0,         999'999,       1'000'000,     1'000'001,      1'999'999,
                                    2'000'000, 61'791'208'000, 61'791'208'999, 61'791'209'000, 3'000'000,
                                    999'999,   5,             18'446'744'073'709'551'615u, 1'000'000};
  // The fields are the empty one, one of each length from 1 to 18, one of 40 and one of 2000
  // characters, 21 in all.
  std::vector<std::string> fields = {"", "1"};
  for (std::size_t n = 2; n <= 18; ++n) fields.push_back(std::string(n, static_cast<char>('a' + n)));
  fields.push_back(std::string(40, 'x'));
  fields.push_back(std::string(2000, 'y'));
  common::StringTrace want;
  const std::string got = FileTraceText([&](common::FileTrace& t) {
    // a, b and c step through the fields at different strides, so each position of a line meets
    // fields of many lengths, empty ones included, and the Repeat puts them in other positions
    // than the Line does.
    for (std::size_t i = 0; i < fields.size() * times.size(); ++i) {
      const Nanos time = times[i % times.size()];
      const std::string& a = fields[i % fields.size()];
      const std::string& b = fields[(i * 7 + 3) % fields.size()];
      const std::string& c = fields[(i * 5 + 1) % fields.size()];
      t.Line(time, "mem-read", a, b, c);
      want.Line(time, "mem-read", a, b, c);
      t.Repeat(time, 15'000, 3, a, "", c, b);
      want.Repeat(time, 15'000, 3, a, "", c, b);
    }
  });
  EXPECT_EQ(got, want.text());
}

TEST(FoldingTrace, RepeatedLinesCountAsManyAsTheyStandFor) {
  common::StringTrace plain;
  plain.Repeat(100, 15, 3, "time", "", "", "09:00:00.00");
  EXPECT_EQ(plain.text(), "100 time - - 09:00:00.00\n115 time - - 09:00:00.00\n130 time - - 09:00:00.00\n");

  common::StringTrace out;
  common::FoldingTrace fold(out);
  // The lone line at 85 and the three-line run after it are four identical lines, so they fold
  // into one at 130, the run's last time, with x4.
  fold.Line(85, "time", "", "", "09:00:00.00");
  fold.Repeat(100, 15, 3, "time", "", "", "09:00:00.00");
  fold.Repeat(145, 15, 2, "time", "", "", "09:00:00.05");
  // Writes never fold, so this run comes out as its two lines at 200 and 210.
  fold.Repeat(200, 10, 2, "mem-write", "rom:0xD0000000", "1", "0x00");
  // The fold is still alive when the text is read, so Flush is what sends out the line it holds.
  fold.Flush();
  EXPECT_EQ(out.text(),
            "130 time - - 09:00:00.00 x4\n"
            "160 time - - 09:00:00.05 x2\n"
            "200 mem-write rom:0xD0000000 1 0x00\n"
            "210 mem-write rom:0xD0000000 1 0x00\n");
}

// An access line, written from its numbers, is the line its fields make.
struct AccessCase {
  Nanos time;
  std::string op, space;
  std::uint32_t address;
  unsigned width;
  std::uint32_t value;
};

// Built once and shared by every round below; it covers widths of 0 and 3, a value with more
// digits than its width, empty fields and fields longer than usual.
const std::vector<AccessCase>& AccessCases() {
  static const std::vector<AccessCase> cases = {
      {71'000, "mem-read", "regs", 0xE00000E4u, 4, 0x00400400u},
      {999'999, "mem-write", "rom", 0xD0005555u, 1, 0xAA},
      {1'000'000, "mem-read", "fb", 0, 2, 0xBEEF},
      {61'791'208'999, "mem-read", "none", 0xFFFFFFFFu, 1, 0xFF},
      {5, "mem-read", "rom", 0x00012345u, 1, 0x1FF},  // a value wider than its width
      {18'446'744'073'709'551'615u, "mem-write", "regs", 0x80000000u, 3, 7},
      {2'000'000, "", "", 1, 0, 0},                                         // empty fields
      {3'000'000, std::string(17, 'o'), std::string(20, 's'), 2, 4, 0xFFFFFFFFu},  // long ones
  };
  return cases;
}

TEST(FileTrace, AccessLinesAreTheLinesTheirFieldsMake) {
  common::StringTrace want;
  for (const AccessCase& c : AccessCases()) {
    // t takes the target, up to a 20-character space, ':0x' and eight digits; h takes 0x and eight
    // digits.
    char t[48], h[16];
    want.Line(c.time, c.op, common::AccessTargetTo(t, c.space, c.address), common::AccessWidthName(c.width),
              common::HexOfWidthTo(h, c.value, c.width));
  }
  // The first case shows the address as eight hex digits after the space, and the value as two hex
  // digits for each byte of its width.
  EXPECT_EQ(want.text().substr(0, want.text().find('\n')), "71000 mem-read regs:0xE00000E4 4 0x00400400");
  // A value wider than its width keeps every digit: 0x1FF at width 1 stays 0x1FF.
  EXPECT_NE(want.text().find(" rom:0x00012345 1 0x1FF\n"), std::string::npos);
  // Through the file sink, many times over so that the buffer fills.
  for (const std::size_t buffer : {common::FileTrace::DefaultBuffer, common::FileTrace::FileBuffer}) {
    std::string want_all;
    std::string got;
    {
      std::FILE* f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      {
        common::FileTrace t(f, buffer);
        for (int round = 0; round < 1000; ++round) {
          for (const AccessCase& c : AccessCases()) t.Access(c.time, c.op, c.space, c.address, c.width, c.value);
          // Each round appends one copy of the eight expected lines, in step with the eight Access
          // calls just made.
          want_all += want.text();
        }
      }
      std::rewind(f);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
      std::fclose(f);
    }
    EXPECT_EQ(got, want_all) << buffer;
  }
}

// However an access reaches the folding sink, as numbers or as fields, it
// folds as its line would.
TEST(FoldingTrace, AccessesFoldAsTheirLinesWould) {
  struct Step {
    bool as_fields;
    Nanos time;
    const char* op;
    std::uint32_t address;
    std::uint32_t value;
  };
  // In order: a read of value 1 three times, as access or as fields alike, then a different value;
  // a change of address between two pairs; two writes then a read at the same address; and a lone
  // access.
  const std::vector<std::vector<Step>> cases = {
      {{false, 10, "mem-read", 0xE00001C0u, 1}, {false, 20, "mem-read", 0xE00001C0u, 1},
       {true, 30, "mem-read", 0xE00001C0u, 1}, {false, 40, "mem-read", 0xE00001C0u, 0}},
      {{true, 10, "mem-read", 0xE00001C0u, 1}, {false, 20, "mem-read", 0xE00001C0u, 1},
       {false, 30, "mem-read", 0xE00001C4u, 1}, {true, 40, "mem-read", 0xE00001C4u, 1}},
      {{false, 10, "mem-write", 0xD0005555u, 0xAA}, {false, 20, "mem-write", 0xD0005555u, 0xAA},
       {false, 30, "mem-read", 0xD0005555u, 0xAA}},
      {{false, 10, "mem-read", 0xD0000000u, 0xFF}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    common::StringTrace want_out, got_out;
    {
      common::FoldingTrace want(want_out);
      common::FoldingTrace got(got_out);
      for (const Step& s : cases[i]) {
        char t[48], h[16];
        // Every step formats with the space regs and width 4, the same ones its Access call
        // passes, so both sinks see the same line.
        const std::string_view target = common::AccessTargetTo(t, "regs", s.address);
        const std::string_view value = common::HexOfWidthTo(h, s.value, 4);
        want.Line(s.time, s.op, target, "4", value);
        if (s.as_fields) {
          got.Line(s.time, s.op, target, "4", value);
        } else {
          got.Access(s.time, s.op, "regs", s.address, 4, s.value);
        }
      }
      // The key line differs from every read, so it forces out the held run before the fold is
      // destroyed.
      got.Line(50, "key", "", "", "0");  // a line of another shape after them
      want.Line(50, "key", "", "", "0");
    }
    EXPECT_EQ(got_out.text(), want_out.text()) << "case " << i;
  }
  common::StringTrace out;
  {
    common::FoldingTrace fold(out);
    fold.Access(10, "mem-read", "rom", 0xD0000000u, 1, 0xFF);
    fold.Access(20, "mem-read", "rom", 0xD0000000u, 1, 0xFF);
    fold.Access(30, "mem-read", "rom", 0xD0000001u, 1, 0xFF);
  }
  // The two reads at 0xD0000000 fold into x2 at 20; the read at the next address stands alone and
  // goes out when the fold is destroyed.
  EXPECT_EQ(out.text(), "20 mem-read rom:0xD0000000 1 0xFF x2\n30 mem-read rom:0xD0000001 1 0xFF\n");
}

TEST(MachineTrace, ChosenKindsOnlyAndConsoleTextQuotedOnOneLine) {
  MachineConfig cfg;
  cfg.clock = ClockKind::Fine;
  Machine m(cfg);
  common::StringTrace trace;
  // Only PCI reads and console text are chosen, so the PCI write, key check and port read leave no
  // line, though the console line's later time shows time passed between.
  m.set_trace(&trace, common::KindBit(common::TraceKind::PciRead) | common::KindBit(common::TraceKind::Console));
  (void)m.PciReadWord(0, 0, 0x00);
  m.PciWriteByte(0, 0, 0x04, 1);
  (void)m.KeyWaiting();
  // A console line puts the text's length before escaping, 25 here, in the width field, and quotes
  // the text with backslash escapes, \x07 for the bell.
  m.TraceConsole("Flash type = \"D51F\"\tok\\\n\a");
  (void)m.PortRead32(0xC0E0);
  EXPECT_EQ(trace.text(),
            "10000 pci-read 00:00.0+0x00 2 0xFFFF\n"
            "30000 console - 25 \"Flash type = \\\"D51F\\\"\\tok\\\\\\n\\x07\"\n");

  // The default kinds leave console text out.
  Machine d(cfg);
  common::StringTrace dtrace;
  d.set_trace(&dtrace);
  d.TraceConsole("text\n");
  (void)d.KeyWaiting();
  // With the default kinds the console text is dropped and the key check is the first traced line,
  // at 10000.
  EXPECT_EQ(dtrace.text(), "10000 key - - 0\n");
}

// A DOS-clock wait through the machine's WaitMs (which steps over same-tick
// time calls) against the same wait reading the machine's time call by call.
struct WaitEnd {
  Nanos now = 0;
  std::string ended;  // "", "hang", "power"
  std::string trace;
};

// Runs one wait on a fresh machine: stepped uses the machine's WaitMs, otherwise an hw::DosClock
// waits by polling the machine; folded, when given, gains the count of lines the trace got as
// runs.
WaitEnd Wait(const MachineConfig& cfg, Nanos before, std::uint32_t ms, bool stepped, std::uint64_t* folded) {
  Machine m(cfg);
  common::StringTrace plain;
  // Counting forwards every line to plain unchanged and counts the lines that came as runs, so the
  // test can show the stepped wait skipped over many time calls.
  struct Counting final : common::TraceSink {
    common::StringTrace& out;
    std::uint64_t repeats = 0;
    explicit Counting(common::StringTrace& o) : out(o) {}
    void Line(Nanos t, std::string_view op, std::string_view target, std::string_view width,
              std::string_view value) override {
      out.Line(t, op, target, width, value);
    }
    void Repeat(Nanos first, Nanos step, std::uint64_t count, std::string_view op, std::string_view target,
                std::string_view width, std::string_view value) override {
      // Runs of one line are not counted, only true repeats.
      if (count > 1) repeats += count;
      common::TraceSink::Repeat(first, step, count, op, target, width, value);
    }
  } sink(plain);
  m.set_trace(&sink);
  WaitEnd end;
  // A hang at the clock limit or a power loss ends the wait early; either is recorded, and the
  // time and trace are taken however the wait ended.
  try {
    m.clock().Advance(before);
    if (stepped) {
      m.WaitMs(ms);
    } else {
      hw::DosClock clock(m);
      clock.WaitMs(ms);
    }
  } catch (const MachineHung&) {
    end.ended = "hang";
  } catch (const PowerLost&) {
    end.ended = "power";
  }
  end.now = m.clock().now();
  end.trace = plain.text();
  // Only the machine's WaitMs writes this closing line, so it is checked and cut off before the
  // texts are compared; after a hang or power loss it is not looked for.
  if (stepped && end.ended.empty()) {
    // The machine's own wait adds its wait-ms line at the end.
    const std::string last = std::to_string(end.now) + " wait-ms - - " + std::to_string(ms) + "\n";
    EXPECT_TRUE(end.trace.ends_with(last)) << end.trace.substr(end.trace.size() > 200 ? end.trace.size() - 200 : 0);
    if (end.trace.ends_with(last)) end.trace.resize(end.trace.size() - last.size());
  }
  if (folded != nullptr) *folded += sink.repeats;
  return end;
}

// Both ways run each case on machines of the same config, and must end at the same time, in the
// same way and with the same trace.
TEST(MachineDosWait, SteppingOverSameTickTimeCallsChangesNothingAWaitShows) {
  struct Case {
    const char* what;
    Nanos before;  // virtual time when the wait starts
    std::uint32_t ms;
    std::optional<Nanos> limit, power_loss;
    std::string start = "2026-01-05 09:00:00.00";
  };
  const Nanos tick1 = TickStart(1);
  // Cases start before, on and across tick boundaries and across midnight, and some end by the
  // limit or a power loss, either mid-tick or right at a tick.
  const std::vector<Case> cases = {
      {"1 ms from time 0", 0, 1, {}, {}},
      {"1 ms just before a tick", tick1 - 20 * Us, 1, {}, {}},
      {"1 ms right on a tick", tick1, 1, {}, {}},
      {"55 ms", 3 * Ms, 55, {}, {}},
      {"110 ms", 7 * Ms, 110, {}, {}},
      {"a second and a half", 0, 1500, {}, {}},
      {"across midnight", 2 * Ms, 300, {}, {}, "2026-12-31 23:59:59.90"},
      {"the limit passes mid-tick", 0, 1000, 130 * Ms, {}},
      {"the limit passes right at a tick", 0, 1000, TickStart(3), {}},
      {"the power goes mid-tick", 0, 1000, {}, 200 * Ms + 7 * Us},
      {"the power goes right at a tick", 0, 1000, {}, TickStart(4)},
      {"the power goes one call after a tick", 0, 1000, {}, TickStart(2) + 15 * Us},
  };
  std::uint64_t stepped_over = 0;
  for (const Case& c : cases) {
    MachineConfig cfg;
    cfg.clock = ClockKind::Dos;
    if (c.limit) cfg.max_virtual = *c.limit;
    cfg.power_loss_at = c.power_loss;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, hs = 0;
    // All seven fields of the start text must parse; the hundredths fill the last field of
    // DosDateTime.
    ASSERT_EQ(std::sscanf(c.start.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &hs), 7);
    cfg.start = DosDateTime{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
                            static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(s),
                            static_cast<std::uint8_t>(hs)};
    const WaitEnd by_call = Wait(cfg, c.before, c.ms, false, nullptr);
    // Only the stepped run adds to stepped_over, which sums over every case for the check after
    // the loop.
    const WaitEnd stepped = Wait(cfg, c.before, c.ms, true, &stepped_over);
    EXPECT_EQ(stepped.now, by_call.now) << c.what;
    EXPECT_EQ(stepped.ended, by_call.ended) << c.what;
    EXPECT_EQ(stepped.trace, by_call.trace) << c.what;
  }
  // The stepping did happen (thousands of time calls a tick).
  EXPECT_GT(stepped_over, 10'000u);
}

}  // namespace
}  // namespace bbflash::sim
