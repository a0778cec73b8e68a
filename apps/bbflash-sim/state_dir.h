#pragma once
// --state DIR: the simulated PC's flash kept between runs.
//
// Each adapter's part is one file named by the adapter's PCI address,
// DIR/adapter-BB-DD.bin (bus and device in two hexadecimal digits, e.g.
// adapter-01-00.bin), holding the part's own array in its own address order,
// as a device programmer would read it, and nothing else. So a machine file
// whose adapters are listed in another order still finds its own arrays.
//
// Other kinds of state sit beside the arrays under the same stem with their
// own extension (adapter-BB-DD.<kind>); files this version does not know are
// left alone, so a later version can add one without breaking this one.
//
// A part whose protection commands switch (a page-write part's software data
// protection) keeps it in DIR/adapter-BB-DD.protection ("on" or "off"); a
// directory without that file (as earlier versions wrote it) keeps the
// machine's setting. The machine's record store (the updater's recovery
// records) is kept as DIR/records/NAME.rec, one file per record; without
// --state the records live for the run only.
//
// The state is saved whole or not at all: every file is written beside its
// place as NAME.new and flushed, then a journal (DIR/commit) listing what goes
// where is written, flushed and renamed into place; only then are the files
// renamed over the old ones and the journal removed. A run stopped at any
// instant (SIGKILL) leaves the old state, or a journal the next load carries
// out: never a mix. Temporary files a stopped save left are removed, with a
// line saying so. A run holds DIR/lock (an exclusive lock) from before it
// loads the state until it exits: a second run on the same directory is
// refused at once.
//
// The records belong to their directory: DIR/identity holds a random name
// written with the state, and each record file begins with it. A record file
// of another directory, under another spelling of a record's name, or that is
// not a record file at all is reported, never loaded, never removed and never
// replaced. While a run goes on, each record the updater writes is made
// durable in DIR/records first (as NAME.rec.pending), so that a records
// directory that cannot take it (not a directory, read-only, full) fails the
// write and the step that needed it does not start.
//
// Directories written before the files were named by address hold
// DIR/adapterN.bin (N the adapter's place in the machine file): such a file is
// read when its adapter has no file of the new name, and is renamed to the new
// name when the state is saved, with a line on standard error saying so.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace bbflash::simrun {

// DIR/adapter-BB-DD.bin.
[[nodiscard]] std::filesystem::path StateFile(const std::filesystem::path& dir, std::uint8_t bus, std::uint8_t device);
// DIR/adapter-BB-DD.protection.
[[nodiscard]] std::filesystem::path ProtectionFile(const std::filesystem::path& dir, std::uint8_t bus,
                                                   std::uint8_t device);
// DIR/records.
[[nodiscard]] std::filesystem::path RecordsDir(const std::filesystem::path& dir);
// The name of the simulated PC whose state DIR holds (its identity, as
// backups record it); empty when DIR has no identity yet.
[[nodiscard]] std::string StatePcName(const std::filesystem::path& dir);
// Takes DIR/lock (creating DIR when it is not there yet) and holds it while
// the value lives; an error text when another run holds it or it cannot be
// taken.
class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();
  [[nodiscard]] std::optional<std::string> Take(const std::filesystem::path& dir);

 private:
  int fd_ = -1;
};

// The machine's record store made durable in DIR/records as the updater writes
// it (see above); install it with Machine::set_record_durability.
[[nodiscard]] sim::Machine::RecordDurability StateRecordDurability(const std::filesystem::path& dir);

// DIR/adapterN.bin, the name before.
[[nodiscard]] std::filesystem::path IndexStateFile(const std::filesystem::path& dir, std::size_t adapter);

// What is wrong with DIR as a state directory (a file, a dangling link, not
// writable, an empty path, no parent to create it in); nullopt when it can be
// used.
[[nodiscard]] std::optional<std::string> StateDirProblem(const std::filesystem::path& dir);

// Loads the arrays whose files exist; an error text when a file cannot be read
// (not a regular file, ...) or does not have the part's size. `notes` gets a
// line per file read under its former name, per record file not used, and per
// save of a stopped run carried out or temporary file removed.
[[nodiscard]] std::optional<std::string> LoadState(sim::Machine& machine, const std::filesystem::path& dir,
                                                   std::vector<std::string>* notes = nullptr);

// Saves every fitted part's array (creating DIR), each through a temporary
// file renamed into place; former index-named files of these adapters are
// removed once the new one is written, with a line in `notes`. An error text
// on failure.
[[nodiscard]] std::optional<std::string> SaveState(sim::Machine& machine, const std::filesystem::path& dir,
                                                   std::vector<std::string>* notes = nullptr);

}  // namespace bbflash::simrun
