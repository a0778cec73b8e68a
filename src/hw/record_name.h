#pragma once
// The names of the recovery records in the platform's record store
// (HardwarePort::WriteRecord and the rest): one record per board, named by its
// place on the bus, bbflash-recovery-BB-DD (bus and devfn in two lower-case
// hexadecimal digits each), and one spelling per name. The updater names its
// records so; a platform's store lists, keeps and reports files by the same
// rule.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace bbflash::hw {

[[nodiscard]] std::string RecoveryRecordName(std::uint8_t bus, std::uint8_t devfn);
// Bus and devfn of a record name; nullopt for a name that is not a record's
// (only the spelling RecoveryRecordName makes is one).
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseRecoveryRecordName(const std::string& name);
// True for a name that begins as a record's does, in any case, whatever
// follows (a record's own name included).
[[nodiscard]] bool StartsLikeRecoveryRecordName(const std::string& name);
// True for names that look like a record's without being one (another case,
// another digit count, a sign): a store reports such files as not used.
[[nodiscard]] bool LooksLikeRecoveryRecordName(const std::string& name);

}  // namespace bbflash::hw
