/*
 * Builds and parses recovery record names: the prefix, then bus and devfn as two lower-case hex
 * digits each, joined by a hyphen. Parsing accepts only that exact spelling, the prefix test
 * ignores letter case, and LooksLikeRecoveryRecordName pairs the two to pick out near misses.
 */
#include "hw/record_name.h"

#include <cstdio>

namespace bbflash::hw {
namespace {

constexpr const char* NamePrefix = "bbflash-recovery-";

}  // namespace

std::string RecoveryRecordName(std::uint8_t bus, std::uint8_t devfn) {
  char text[40];
  // The longest name is 17 prefix characters, five for BB-DD and a NUL, well inside 40 bytes; bus
  // 0x1f, devfn 0x08 gives the suffix 1f-08.
  std::snprintf(text, sizeof text, "%s%02x-%02x", NamePrefix, bus, devfn);
  return text;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseRecoveryRecordName(const std::string& name) {
  const std::string prefix = NamePrefix;
  if (name.size() != prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const char* p = name.c_str() + prefix.size();
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!lower_hex(p[0]) || !lower_hex(p[1]) || p[2] != '-' || !lower_hex(p[3]) || !lower_hex(p[4])) return std::nullopt;
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  return std::make_pair(static_cast<std::uint8_t>(digit(p[0]) * 16 + digit(p[1])),
                        static_cast<std::uint8_t>(digit(p[3]) * 16 + digit(p[4])));
}

bool StartsLikeRecoveryRecordName(const std::string& name) {
  const std::string prefix = NamePrefix;
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = name[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

bool LooksLikeRecoveryRecordName(const std::string& name) {
  // BBFLASH-RECOVERY-01-02 fails to parse but starts like a record name, so it counts; a name that
  // parses never does.
  return !ParseRecoveryRecordName(name) && StartsLikeRecoveryRecordName(name);
}

}  // namespace bbflash::hw
