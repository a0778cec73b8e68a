// Tolerance rules of the configuration language, as small texts.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_reader.h"
#include "config_test_util.h"

namespace bbflash::config {
namespace {

using testing::Parse;

// A complete entry line with all seven fields, ended by CR LF. Cases put it first so that the row
// lines after it have an entry to attach to.
const char* const AsicLine = "ASIC 0521 FFFF FamilyC FFFF 00000000 00000000\r\n";

// What one small text must give: counts and a few checked values.
struct CountCase {
  const char* name;
  std::string text;
  int nasic;
  int nrom;
  int n_init_last;  // rows of the last entry (-1: not checked)
  // The same rule applies to the write-enable rows. Both row counts are checked only when at least
  // one entry was kept.
  int n_wr_en_last;
};

// Joins n copies of s; an n of 0 or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) {
    r += s;
  }
  return r;
}

// Builds n entry lines with distinct IDs from 0x100 upward and labels F0, F1 and so on. Each line
// is well under the 80 bytes of the line buffer.
std::string NumberedAsics(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "asic %04X FFFF F%d FFFF 0 0\r\n", 0x100 + i, i);
    r += line;
  }
  return r;
}

// Each case parses its text into fresh tables and checks both counts, reading the row counts from
// the last kept entry. The limit cases go one past the limit (17 init rows, 9 write-enable rows,
// 33 entries, 257 parts), so both the kept number and the dropping of the extra are seen.
TEST(ParseConfiguration, CountsEntriesAndRowsAsTheRulesSay) {
  const std::string init = "INIT_REG 0190 FFE0FFFF 00090000 FFFFFFFF 0\r\n";
  const std::string wr_en = "WR_EN 0030 FFFFFFFF 80\r\n";
  const std::string rom = "ROM DC1F AT29C256 0x8000 64\r\n";
  // An entry that is passed over, such as the 33rd or one with too few fields, leaves the previous
  // entry as the target of the rows that follow, which is why those cases count rows on the
  // earlier entry. Lines ended by LF alone count as one line because the reader drops the line
  // feed, so the second ROM becomes a trailing remark.
  const std::vector<CountCase> cases = {
      {"empty text", "", 0, 0, -1, -1},
      {"comment and blank lines only", "; a\r\n\r\n;b\r\n\r\n", 0, 0, -1, -1},
      {"keywords in any case", "aSiC_sF 0501 FFFF A FFFF 0 0\r\nRom 0 X 1 0\r\nrOM 1 Y 1 0\r\n", 1, 2,
       -1, -1},
      {"asic with five fields is passed over, rows go to the previous entry",
       std::string(AsicLine) + "ASIC 0522 FFFF FamilyX FFFF 0\r\n" + init + init, 1, 0, 2, -1},
      {"rows before any entry are passed over", init + wr_en + AsicLine, 1, 0, 0, 0},
      {"row lines attach to the last entry whatever lies between",
       std::string(AsicLine) + rom + "; note\r\n" + init + rom + wr_en, 1, 2, 1, 1},
      {"16 init rows kept, the 17th passed over", std::string(AsicLine) + Repeat(init, 17), 1, 0, 16, -1},
      {"8 wr_en rows kept, the 9th passed over", std::string(AsicLine) + Repeat(wr_en, 9), 1, 0, -1, 8},
      {"wr_en with a single field adds no row", std::string(AsicLine) + "WR_EN 0\r\nWR_DIS 0\r\n", 1, 0, 0,
       0},
      {"32 entries kept, the 33rd passed over and its rows go to the 32nd",
       NumberedAsics(33) + Repeat(init, 3), 32, 0, 3, -1},
      {"256 parts kept, the 257th passed over", Repeat(rom, 257), 0, 256, -1, -1},
      {"asic_sf and asic are whole tokens", "asicsf 0501 FFFF A FFFF 0 0\r\nasic_ 1 1 A 1 0 0\r\n", 0, 0,
       -1, -1},
      {"a 3-letter unknown word lets the line be read on", "foo ROM DC1F AT29C256 0x8000 64\r\n", 0, 1,
       -1, -1},
      {"a 4-letter unknown word lets the line be read on", "abcd ROM DC1F AT29C256 0x8000 64\r\n", 0, 1,
       -1, -1},
      {"an unknown word of 5 letters skips its line", "abcde ROM DC1F AT29C256 0x8000 64\r\n", 0, 0, -1,
       -1},
      {"a long unknown word at the end of its line leaves the next line alone",
       "remark\r\nROM DC1F AT29C256 0x8000 64\r\n", 0, 1, -1, -1},
      {"a tab begins a token: tab+3 letters reads on", "\tfoo ROM 0 AT25F1024 0x20000 0\r\n", 0, 1, -1,
       -1},
      {"a tab+4 letters token skips its line", "\tfooo ROM 0 AT25F1024 0x20000 0\r\n", 0, 0, -1, -1},
      {"a tab after the keyword makes it part of one long unknown token", "ROM\t0\tAT25F1024\t0x20000\t0\r\n", 0, 0, -1,
       -1},
      {"tabs between fields after the keyword", "ROM 0\tAT25F1024\t0x20000\t0\r\n", 0, 1, -1, -1},
      {"leading spaces are passed over", "   ROM 0 AT25F1024 0x20000 0\r\n", 0, 1, -1, -1},
      {"a keyword that ends its line takes the next line as argument", "ROM\r\n0 AT25F1024 0x20000 0\r\n", 0,
       1, -1, -1},
      {"lines ended by LF alone run together into one line",
       "ROM 0 A 1 0\nROM 0 B 1 0\n", 0, 1, -1, -1},
      {"lines ended by CR alone", "ROM 0 A 1 0\rROM 0 B 1 0\r", 0, 2, -1, -1},
      {"last line without CR LF is still used", "ROM 0 AT25F1024 0x20000 0", 0, 1, -1, -1},
      {"a keyword cut off by the end of the text is dropped", "ROM 0 A 1 0\r\nROM", 0, 1, -1, -1},
      {"a 0 byte ends the text", std::string("ROM 0 A 1 0\r\n\0ROM 0 B 1 0\r\n", 26), 0, 1, -1, -1},
      {"a comment line is not read", "; ROM 0 A 1 0\r\nROM 0 B 1 0\r\n", 0, 1, -1, -1},
      {"a comment without line end", "ROM 0 B 1 0\r\n; ROM 0 A 1 0", 0, 1, -1, -1},
      {"a non-number size passes the line over", "ROM 0 A zz 0\r\nROM 0 A 1 x\r\n", 0, 0, -1, -1},
      {"a trailing remark after the fields is ignored", "ROM 0 A 1 0 remark here\r\n", 0, 1, -1, -1},
  };
  for (const CountCase& c : cases) {
    const ConfigTables t = Parse(c.text);
    EXPECT_EQ(t.nasic, c.nasic) << c.name;
    EXPECT_EQ(t.nrom, c.nrom) << c.name;
    // The guard also keeps t.nasic - 1u from being evaluated when no entry was kept, where it
    // would wrap to a huge unsigned index.
    if (t.nasic > 0 && c.n_init_last >= 0) {
      EXPECT_EQ(t.asic[t.nasic - 1u].n_init_reg, c.n_init_last) << c.name;
    }
    if (t.nasic > 0 && c.n_wr_en_last >= 0) {
      EXPECT_EQ(t.asic[t.nasic - 1u].n_wr_en, c.n_wr_en_last) << c.name;
    }
  }
}

// Fields are read as hexadecimal with or without 0x, and each keeps only as many low bits as its
// field holds. The word after the last field is ignored.
TEST(ParseConfiguration, FillsAnAsicEntryFromItsFields) {
  const ConfigTables t = Parse(
      "Asic_Sf 1F525 0FFF0 AVeryLongFamilyLabelX 100E4 0x400 400 trailing\r\n"
      "init_reg 10190 FFE0FFFF 90000 FFFFFFFF 1\r\n"
      "end_reg 44 1 2\r\n"
      "wr_en 30 FFFFFFFF 80\r\n"
      "wr_dis 30 FFFFFF7F 0\r\n");
  ASSERT_EQ(t.nasic, 1);
  const AsicEntry& e = t.asic[0];
  // The keyword is stored as written, mixed case included, even though it was matched without
  // regard to case.
  EXPECT_STREQ(e.keyword.data(), "Asic_Sf");
  EXPECT_EQ(e.id, 0xF520);  // (0x1F525 & 0x0FFF0) cut to 16 bits
  EXPECT_EQ(e.id_mask, 0xFFF0);
  EXPECT_STREQ(e.chip_type.data(), "AVeryLongFamily");  // first 15 characters
  // 0x100E4 keeps its low 16 bits, giving 0x00E4.
  EXPECT_EQ(e.flash_bit_reg, 0x00E4);
  EXPECT_EQ(e.flash_bit_mask, 0x400u);
  // "0x400" and "400" both read as 0x400, so the prefix changes nothing.
  EXPECT_EQ(e.flash_bit_val, 0x400u);
  ASSERT_EQ(e.n_init_reg, 1);
  // Row offsets are 16 bits too, so 10190 becomes 0x0190.
  EXPECT_EQ(e.init_reg.reg_offset[0], 0x0190);
  EXPECT_EQ(e.init_reg.reg_and[0], 0xFFE0FFFFu);
  EXPECT_EQ(e.init_reg.reg_or[0], 0x90000u);
  EXPECT_EQ(e.init_reg.reg_and2[0], 0xFFFFFFFFu);
  EXPECT_EQ(e.init_reg.reg_or2[0], 1u);
  ASSERT_EQ(e.n_end_reg, 1);
  // An end row has three fields after the keyword (offset, AND value, OR value) and no second
  // AND/OR pair.
  EXPECT_EQ(e.end_reg.reg_offset[0], 0x44);
  EXPECT_EQ(e.end_reg.reg_and[0], 1u);
  EXPECT_EQ(e.end_reg.reg_or[0], 2u);
  ASSERT_EQ(e.n_wr_en, 1);
  // Write-enable rows have the same three fields: offset 0x30, AND 0xFFFFFFFF and OR 0x80.
  EXPECT_EQ(e.wr_en.reg_offset[0], 0x30);
  EXPECT_EQ(e.wr_en.reg_or[0], 0x80u);
  ASSERT_EQ(e.n_wr_dis, 1);
  EXPECT_EQ(e.wr_dis.reg_and[0], 0xFFFFFF7Fu);
}

// Each line is parsed on its own with CR LF appended. The ID keeps 16 bits and the size 32 bits,
// and the segment size is signed, so +64 and -1 convert as written and an ID of -1 becomes 0xFFFF.
TEST(ParseConfiguration, ConvertsRomFields) {
  struct Case {
    const char* line;
    std::uint16_t id;
    const char* part_no;
    std::uint32_t size;
    std::int32_t seg_size;
  };
  const Case cases[] = {
      {"ROM 0 AT25F1024 0x20000 0", 0, "AT25F1024", 131072, 0},
      {"ROM 0 AT25F1024 20000 0", 0, "AT25F1024", 131072, 0},  // without 0x reads alike
      {"rom 0XDC1F AT29C256 0X8000 +64", 0xDC1F, "AT29C256", 0x8000, 64},
      {"rom 1DC1F P 8000 -1", 0xDC1F, "P", 0x8000, -1},  // five digits: low 16 bits
      {"rom dc1f P16CharactersLong 1 128", 0xDC1F, "P16CharactersLo", 1, 128},
      {"rom 0x 1 2", 0, "x", 1, 2},  // 0x without a digit: the number 0, then the word "x"
      {"rom 5 P 1FFFFFFFF 0", 5, "P", 0xFFFFFFFF, 0},  // low 32 bits kept
      {"rom -1 P 1 0", 0xFFFF, "P", 1, 0},
  };
  for (const Case& c : cases) {
    const ConfigTables t = Parse(std::string(c.line) + "\r\n");
    ASSERT_EQ(t.nrom, 1) << c.line;
    EXPECT_EQ(t.rom[0].id, c.id) << c.line;
    EXPECT_STREQ(t.rom[0].part_no.data(), c.part_no) << c.line;
    EXPECT_EQ(t.rom[0].size, c.size) << c.line;
    EXPECT_EQ(t.rom[0].seg_size, c.seg_size) << c.line;
  }
}

// Each case first seeds both values with 42. The expectations then show that a parse starts both
// over at 1 rather than keeping what the tables held, and that only repeat is moved off 0, for
// 65536 as well as for 0.
TEST(ParseConfiguration, RepeatAndDelayValues) {
  struct Case {
    const char* text;
    std::uint16_t repeat;
    std::uint16_t delay;
    int nrom;
  };
  const Case cases[] = {
      {"", 1, 1, 0},
      {"REPEAT 3\r\nDELAY 7\r\n", 3, 7, 0},
      {"REPEAT 0\r\nDELAY 0\r\n", 1, 0, 0},  // repeat never 0, delay 0 stays
      {"repeat 65539\r\n", 3, 1, 0},         // 16-bit field keeps the low bits
      {"repeat 65536\r\n", 1, 1, 0},         // low bits 0: back to 1
      {"delay -1\r\n", 1, 0xFFFF, 0},
      {"REPEAT 3\r\nREPEAT x\r\n", 3, 1, 0},  // a value that does not convert changes nothing
      // A keyword alone on its line takes the next line, which is consumed even
      // when it does not convert.
      {"REPEAT\r\n5\r\n", 5, 1, 0},
      {"REPEAT\r\nROM 0 A 1 0\r\nROM 0 B 1 0\r\n", 1, 1, 1},
  };
  for (const Case& c : cases) {
    ConfigTables t = testing::MakeTables();
    t.repeat = 42;
    t.delay = 42;
    ParseConfiguration(c.text, t);
    EXPECT_EQ(t.repeat, c.repeat) << c.text;
    EXPECT_EQ(t.delay, c.delay) << c.text;
    EXPECT_EQ(t.nrom, c.nrom) << c.text;
  }
}

// Unlike repeat and delay, the counts are not reset. The second parse appends after the part the
// first one left, so the second part lands at index 1.
TEST(ParseConfiguration, AppendsToTablesThatAlreadyHoldEntries) {
  ConfigTables t = testing::MakeTables();
  ParseConfiguration("ROM 1 A 1 0\r\n", t);
  ParseConfiguration("ROM 2 B 1 0\r\n", t);
  ASSERT_EQ(t.nrom, 2);
  EXPECT_STREQ(t.rom[1].part_no.data(), "B");
}

// Over-long input is cut to the buffer; nothing is written beyond it and the
// line (or word) is used up all the same.
TEST(ParseConfiguration, OverlongInputIsTruncatedWithinItsBuffer) {
  // The 300-character part number is cut to the 15 characters its field keeps, and the 600 spaces
  // push "tail" past the kept part of the line.
  const std::string long_word(300, 'W');
  const std::string long_line = "ROM 7 " + long_word + " 1 0" + std::string(600, ' ') + "tail\r\n";
  // A 200-character unknown word is longer than four characters, so the rest of its line (ROM 1)
  // is skipped, while ROM 2 on the next line is read.
  const std::string long_token = std::string(200, 'k') + " ROM 1 A 1 0\r\nROM 2 B 1 0\r\n";
  // Trailing spaces beyond the line buffer must not swallow the following line, so ROM 4 still
  // parses.
  const std::string long_args = "ROM 3 C 1 0" + std::string(600, ' ') + "\r\nROM 4 D 1 0\r\n";
  // Fields pushed beyond the 511 characters kept of a line are lost.
  const std::string far_fields = "ROM" + std::string(520, ' ') + "5 E 1 0\r\n";

  ConfigTables t = Parse(long_line + long_token + long_args + far_fields);
  // Six ROM lines appear in all: ROM 1 is skipped with its token's line and ROM 5 loses its
  // fields, which leaves four.
  ASSERT_EQ(t.nrom, 4);
  EXPECT_EQ(t.rom[0].id, 7);
  EXPECT_EQ(std::string(t.rom[0].part_no.data()), std::string(15, 'W'));
  EXPECT_EQ(t.rom[1].id, 2);  // the long token skipped the rest of its line
  EXPECT_EQ(t.rom[2].id, 3);
  EXPECT_EQ(t.rom[3].id, 4);
}

// The cases compare what ReadChar returns, not the text, so a CR LF pair comes out as a lone CR. A
// 0 byte ends the reading like the end of the text does, and a line feed just before it is dropped
// as well.
TEST(ConfigReader, DropsLineFeedsAndStopsAtTheEndMark) {
  struct Case {
    std::string text;
    std::string chars;  // what ReadChar returns up to the first end mark
  };
  const Case cases[] = {
      {"a\r\nb", "a\rb"},
      {"a\n\nb", "a\nb"},  // only the one line feed is dropped
      {"ab\n", "ab"},
      {std::string("a\0b", 3), "a"},
      {std::string("a\n\0b", 4), "a"},
  };
  for (const Case& c : cases) {
    ConfigReader r(c.text);
    std::string got;
    // The loop stops at the first EndMark, so nothing after a 0 byte is ever collected.
    for (char ch = r.ReadChar(); ch != ConfigReader::EndMark; ch = r.ReadChar()) {
      got += ch;
    }
    EXPECT_EQ(got, c.chars);
    EXPECT_EQ(r.ReadChar(), ConfigReader::EndMark);  // and stays there
  }
}

// Only a space or a CR ends a token, so a tab stays inside it. Comment and blank lines before the
// first token are passed over, and ended_line tells whether the token's terminator was the CR.
TEST(ConfigReader, TokensEndAtSpaceOrCrOnly) {
  ConfigReader r("; heading\r\n\r\n  one\ttwo three\r\nfour");
  Token tok;
  ASSERT_TRUE(r.ReadKeyword(tok));
  EXPECT_EQ(tok.view(), "one\ttwo");
  EXPECT_FALSE(tok.ended_line);
  ASSERT_TRUE(r.ReadKeyword(tok));
  EXPECT_EQ(tok.view(), "three");
  EXPECT_TRUE(tok.ended_line);
  EXPECT_FALSE(r.ReadKeyword(tok));  // "four" is cut off by the end
}

}  // namespace
}  // namespace bbflash::config
