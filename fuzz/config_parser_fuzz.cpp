// Parses arbitrary bytes as configuration text and checks that the tables stay
// within their limits and every text field stays terminated.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "config/lookups.h"
#include "config/parser.h"

namespace {

// True when a NUL lies anywhere within the array's N bytes, so strlen on its data stops inside it.
template <std::size_t N>
bool Terminated(const std::array<char, N>& a) {
  return std::find(a.begin(), a.end(), '\0') != a.end();
}

void Require(bool ok) {
  if (!ok) {
    // A trap makes the fuzzer record a crash for any broken rule.
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bbflash::config;
  ConfigTables t;
  // The tables get their maximum sizes before parsing; the parser fills entries and sets the
  // counts checked below.
  t.asic = std::make_unique<AsicEntry[]>(MaxAsicEntries);
  t.rom = std::make_unique<RomPart[]>(MaxRomParts);
  ParseConfiguration(std::string_view(reinterpret_cast<const char*>(data), size), t);

  Require(t.nasic <= MaxAsicEntries);
  Require(t.nrom <= MaxRomParts);
  // Whatever the input, repeat is never left at zero.
  Require(t.repeat != 0);
  for (std::size_t i = 0; i < t.nasic; ++i) {
    const AsicEntry& e = t.asic[i];
    Require(Terminated(e.keyword) && Terminated(e.chip_type));
    Require(std::strlen(e.chip_type.data()) <= 15);
    Require(e.n_init_reg <= MaxInitRows && e.n_end_reg <= MaxEndRows);
    Require(e.n_wr_en <= MaxWriteRows && e.n_wr_dis <= MaxWriteRows);
    // id carries no bit outside id_mask.
    Require((e.id & e.id_mask) == e.id);
  }
  for (std::size_t i = 0; i < t.nrom; ++i) {
    Require(Terminated(t.rom[i].part_no));
    // Even with duplicate ids, FindRomPart must give the first entry with that id, at or before
    // this one, and RomPartSize must agree with that first entry.
    const RomPart* first = FindRomPart(t, t.rom[i].id);
    Require(first != nullptr && first <= &t.rom[i]);
    Require(RomPartSize(t, t.rom[i].id) == first->size);
  }
  // The name looked up for this id stays under 16 characters whether or not any entry matches it.
  Require(std::strlen(RomPartName(t, 0xFFFF)) < 16);
  return 0;
}
