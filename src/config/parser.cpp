/*
 * Reads keyword tokens with ConfigReader and compares them to the keyword names without regard to
 * case. It reads the rest of each line and hands it to a per-keyword parser that converts the
 * fields with FieldScanner. Asic and rom lines append new records. Init_reg, end_reg, wr_en and
 * wr_dis lines append rows to the latest ASIC entry, so they count only after an asic line. Lines
 * with bad fields, lines for a full table and rows given before any asic line are dropped without
 * a word.
 */
#include "config/parser.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "config/config_reader.h"
#include "config/field_scanner.h"

namespace bbflash::config {

namespace {

enum class Keyword { Asic, Rom, InitReg, EndReg, WrEn, WrDis, Repeat, Delay, Unknown };

struct KeywordName {
  std::string_view name;
  Keyword keyword;
};

// Both asic and asic_sf make an ASIC entry; the entry keeps the spelling that was read in its
// keyword field.
constexpr KeywordName KeywordNames[] = {
    {"asic", Keyword::Asic},       {"asic_sf", Keyword::Asic}, {"rom", Keyword::Rom},
    {"init_reg", Keyword::InitReg}, {"end_reg", Keyword::EndReg}, {"wr_en", Keyword::WrEn},
    {"wr_dis", Keyword::WrDis},    {"repeat", Keyword::Repeat}, {"delay", Keyword::Delay},
};

// Tokens longer than this that are no keyword make the parser skip their line.
constexpr std::size_t MaxKeptUnknownChars = 4;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

Keyword Classify(const Token& token) {
  // An over-long token counts as no keyword even when its kept prefix matches one.
  if (token.length > MaxTokenChars) {
    return Keyword::Unknown;
  }
  for (const auto& k : KeywordNames) {
    if (EqualsIgnoringCase(token.view(), k.name)) {
      return k.keyword;
    }
  }
  return Keyword::Unknown;
}

template <std::size_t N>
void CopyText(std::array<char, N>& dst, const char* src) {
  std::size_t i = 0;
  // At most N-1 characters are copied and the rest is filled with NUL: a 20-character chip type in
  // a 16-byte field keeps 15 characters.
  for (; i + 1 < N && src[i] != '\0'; ++i) {
    dst[i] = src[i];
  }
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(i), dst.end(), '\0');
}

std::uint16_t Low16(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }

// "%x %x %s %x %x %x"
void ParseAsic(const Token& token, std::string_view args, ConfigTables& t) {
  FieldScanner f(args);
  std::uint32_t id = 0;
  std::uint32_t id_mask = 0;
  ColumnText chip_type{};
  std::uint32_t flash_bit_reg = 0;
  std::uint32_t flash_bit_mask = 0;
  std::uint32_t flash_bit_val = 0;
  if (!(f.Hex(id) && f.Hex(id_mask) && f.Word(chip_type) && f.Hex(flash_bit_reg) &&
        f.Hex(flash_bit_mask) && f.Hex(flash_bit_val))) {
    return;
  }
  // The fields are checked before the capacity, and either failure drops the line.
  if (t.nasic >= MaxAsicEntries) {
    return;
  }
  AsicEntry& e = t.asic[t.nasic];
  // The record is reset, so every row count of the new entry starts at zero.
  e = AsicEntry{};
  CopyText(e.keyword, token.text.data());
  // The ID is stored already masked: id 0x0517 with mask 0xFFF0 is stored as 0x0510.
  e.id = Low16(id & id_mask);
  e.id_mask = Low16(id_mask);
  CopyText(e.chip_type, chip_type.data());
  e.flash_bit_reg = Low16(flash_bit_reg);
  e.flash_bit_mask = flash_bit_mask;
  e.flash_bit_val = flash_bit_val;
  ++t.nasic;
}

// "%x %s %x %d"
void ParseRom(std::string_view args, ConfigTables& t) {
  FieldScanner f(args);
  std::uint32_t id = 0;
  ColumnText part_no{};
  std::uint32_t size = 0;
  std::int32_t seg_size = 0;
  if (!(f.Hex(id) && f.Word(part_no) && f.Hex(size) && f.Dec(seg_size))) {
    return;
  }
  if (t.nrom >= MaxRomParts) {
    return;
  }
  RomPart& p = t.rom[t.nrom];
  p = RomPart{};
  p.id = Low16(id);
  CopyText(p.part_no, part_no.data());
  p.size = size;
  // The page size is read as a signed decimal, unlike the hexadecimal fields before it.
  p.seg_size = seg_size;
  ++t.nrom;
}

// "%x %x %x %x %x"
void ParseInitReg(std::string_view args, ConfigTables& t) {
  FieldScanner f(args);
  std::uint32_t v[5] = {};
  if (!(f.Hex(v[0]) && f.Hex(v[1]) && f.Hex(v[2]) && f.Hex(v[3]) && f.Hex(v[4]))) {
    return;
  }
  // Rows given before any asic line are dropped.
  if (t.nasic == 0) {
    return;
  }
  AsicEntry& e = t.asic[t.nasic - 1];
  if (e.n_init_reg >= MaxInitRows) {
    return;
  }
  const std::size_t n = e.n_init_reg;
  e.init_reg.reg_offset[n] = Low16(v[0]);
  e.init_reg.reg_and[n] = v[1];
  e.init_reg.reg_or[n] = v[2];
  e.init_reg.reg_and2[n] = v[3];
  e.init_reg.reg_or2[n] = v[4];
  ++e.n_init_reg;
}

// "%x %x %x" into one of the three-column row kinds.
template <std::size_t N>
void ParseRow(std::string_view args, ConfigTables& t, RegRows<N> AsicEntry::*rows,
              std::uint16_t AsicEntry::*count) {
  // Serves end_reg, wr_en and wr_dis through member pointers to the row arrays and their count. N
  // is that kind's capacity: 16 for end rows and 8 for write rows.
  FieldScanner f(args);
  std::uint32_t v[3] = {};
  if (!(f.Hex(v[0]) && f.Hex(v[1]) && f.Hex(v[2]))) {
    return;
  }
  if (t.nasic == 0) {
    return;
  }
  AsicEntry& e = t.asic[t.nasic - 1];
  // When that kind of row is full, further rows are dropped.
  if (e.*count >= N) {
    return;
  }
  const std::size_t n = e.*count;
  (e.*rows).reg_offset[n] = Low16(v[0]);
  (e.*rows).reg_and[n] = v[1];
  (e.*rows).reg_or[n] = v[2];
  ++(e.*count);
}

// "%d" into a 16-bit value.
void ParseValue(std::string_view args, std::uint16_t& value) {
  FieldScanner f(args);
  std::int32_t v = 0;
  if (f.Dec(v)) {
    // Only the low 16 bits are kept: "-1" gives 0xFFFF and "70000" gives 4464.
    value = Low16(static_cast<std::uint32_t>(v));
  }
}

}  // namespace

void ParseConfiguration(std::string_view text, ConfigTables& tables) {
  ConfigReader reader(text);
  // Both values are reset first, so a text without these keywords leaves them at 1.
  tables.repeat = 1;
  tables.delay = 1;
  Token token;
  LineText line;
  while (reader.ReadKeyword(token)) {
    const Keyword k = Classify(token);
    if (k == Keyword::Unknown) {
      // A short unknown word lets the line be read on; a longer one skips the
      // rest of its own line (nothing when the word already ended it).
      if (token.length > MaxKeptUnknownChars && !token.ended_line) {
        // For example, "abc" lets the next token on the same line be read as a keyword, while
        // "abcdef" makes the rest of its line be skipped.
        reader.SkipLine();
      }
      continue;
    }
    // The rest of the line is consumed before parsing, even when the parser then rejects it.
    reader.ReadLine(line);  // the rest of the line is used up in any case
    const std::string_view args = line.view();
    switch (k) {
      case Keyword::Asic:
        ParseAsic(token, args, tables);
        break;
      case Keyword::Rom:
        ParseRom(args, tables);
        break;
      case Keyword::InitReg:
        ParseInitReg(args, tables);
        break;
      case Keyword::EndReg:
        ParseRow(args, tables, &AsicEntry::end_reg, &AsicEntry::n_end_reg);
        break;
      case Keyword::WrEn:
        ParseRow(args, tables, &AsicEntry::wr_en, &AsicEntry::n_wr_en);
        break;
      case Keyword::WrDis:
        ParseRow(args, tables, &AsicEntry::wr_dis, &AsicEntry::n_wr_dis);
        break;
      case Keyword::Repeat:
        ParseValue(args, tables.repeat);
        break;
      case Keyword::Delay:
        ParseValue(args, tables.delay);
        break;
      case Keyword::Unknown:
        break;
    }
  }
  // A repeat of 0 becomes 1; a delay of 0 is kept.
  if (tables.repeat == 0) {
    tables.repeat = 1;
  }
}

}  // namespace bbflash::config
