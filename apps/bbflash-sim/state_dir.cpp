#include "bbflash-sim/state_dir.h"

#include "hw/record_name.h"
#include "record/record.h"
#include "sim/board_wiring.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <span>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/atomic_file_set.h"
#include "common/text.h"
#include "sim/display_adapter.h"
#include "sim/file_read.h"

namespace bbflash::simrun {
namespace fs = std::filesystem;
namespace {

std::string Error(int err) { return std::strerror(err); }

constexpr const char* NewSuffix = ".new";
constexpr const char* PendingSuffix = ".rec.pending";
constexpr const char* RecordSuffix = ".rec";
constexpr const char* JournalName = "commit";
constexpr const char* IdentityName = "identity";
constexpr std::uint8_t RecordMark[4] = {'B', 'B', 'S', 'R'};
constexpr std::size_t IdentityBytes = 16;
constexpr std::size_t MaxRecordBytes = 1 << 20;

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> SyncDir(const fs::path& dir) {
  common::HostFileCalls calls;
  if (const auto failed = common::SyncDirectory(calls, dir.string())) {
    return dir.string() + ": cannot be flushed: " + Error(failed->error);
  }
  return std::nullopt;
}

// Writes `bytes` to `file` (a new file, no link followed; a left-over there is
// removed first) and flushes it.
std::optional<std::string> WriteFlushed(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  common::HostFileCalls calls;
  (void)calls.Unlink(file.string());
  if (const auto failed = common::WriteNewFile(calls, file.string(), bytes, 0644)) {
    return file.string() + ": cannot write: " + Error(failed->error);
  }
  return std::nullopt;
}

// Writes `text` as DIR/NAME through DIR/NAME.new, flushed, renamed into place
// and the directory flushed.
std::optional<std::string> WriteInPlace(const fs::path& dir, const std::string& name, const std::string& text) {
  common::HostFileCalls calls;
  common::AtomicWrite w;
  w.dir = dir.string();
  w.name = name;
  w.temporary = name + NewSuffix;
  w.replace = true;
  w.mode = 0644;
  if (const auto failed = common::WriteFileAtomically(calls, w, text)) {
    const std::string what = failed->step == common::WriteStep::FlushDir ? dir.string() + ": cannot be flushed: "
                                                                         : (dir / name).string() + ": cannot write: ";
    return what + Error(failed->error);
  }
  return std::nullopt;
}

// A failed save's words: the path and what could not be done to it.
std::string Said(const common::FileSetFailure& f) {
  const char* what = f.step == common::FileSetFailure::Step::Flush    ? ": cannot be flushed: "
                     : f.step == common::FileSetFailure::Step::Remove ? ": cannot remove: "
                                                                      : ": cannot write: ";
  return f.path + what + Error(f.error);
}

// A save a stopped run committed is carried out; what an uncommitted one left
// is removed.
std::optional<std::string> FinishStoppedSave(const fs::path& dir, std::vector<std::string>* notes) {
  const fs::path journal = dir / JournalName;
  if (Exists(journal)) {
    sim::ReadResult read = sim::ReadRegularFile(journal, 1 << 16);
    if (read.problem) return journal.string() + ": " + *read.problem;
    const auto j = common::ParseFileSetJournal(std::string(read.bytes.begin(), read.bytes.end()));
    if (!j) return journal.string() + ": not a journal of a save (remove it by hand if you know why it is there)";
    common::HostFileCalls calls;
    if (const auto failed = common::CarryOutFileSet(calls, dir.string(), JournalName, *j)) return Said(*failed);
    if (notes != nullptr) notes->push_back(dir.string() + ": the save of a run stopped while saving was completed");
  }
  for (const fs::path& d : {dir, RecordsDir(dir)}) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) continue;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      const std::string name = e.path().filename().string();
      const bool temporary = name.ends_with(NewSuffix) || name.ends_with(PendingSuffix) || name.ends_with(".tmp");
      const bool ours = d != dir || name.rfind("adapter", 0) == 0 || name == std::string(JournalName) + NewSuffix ||
                        name == std::string(IdentityName) + NewSuffix;
      if (!temporary || !ours) continue;  // other files in DIR are the user's
      const bool gone = ::unlink(e.path().c_str()) == 0;
      if (notes != nullptr) {
        notes->push_back(e.path().string() + ": a temporary file of a run stopped while saving" +
                         (gone ? ", removed" : ", which could not be removed: " + Error(errno)));
      }
    }
  }
  return std::nullopt;
}

// DIR's identity; made (and saved) when the directory has none yet.
std::optional<std::string> StateIdentity(const fs::path& dir, std::vector<std::uint8_t>& id) {
  const fs::path file = dir / IdentityName;
  if (Exists(file)) {
    sim::ReadResult read = sim::ReadRegularFile(file, 64);
    if (read.problem) return file.string() + ": " + *read.problem;
    const std::string text(read.bytes.begin(), read.bytes.end());
    if (text.size() != 2 * IdentityBytes + 1 || text.back() != '\n') return file.string() + ": not an identity";
    id.clear();
    for (std::size_t i = 0; i < IdentityBytes; ++i) {
      unsigned v = 0;
      if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return file.string() + ": not an identity";
      id.push_back(static_cast<std::uint8_t>(v));
    }
    return std::nullopt;
  }
  std::random_device rd;
  id.clear();
  for (std::size_t i = 0; i < IdentityBytes; ++i) id.push_back(static_cast<std::uint8_t>(rd()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return dir.string() + ": " + ec.message();
  return WriteInPlace(dir, IdentityName, common::HexBytes(id) + "\n");
}

std::vector<std::uint8_t> RecordFileBytes(const std::vector<std::uint8_t>& id, const std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size(RecordMark) + id.size() + record.size());
  for (const auto part : {std::span<const std::uint8_t>(RecordMark), std::span<const std::uint8_t>(id),
                          std::span<const std::uint8_t>(record)}) {
    for (const std::uint8_t b : part) out.push_back(b);
  }
  return out;
}

// What is in DIR/records: the records of this directory by name, and the
// names of files that are not (with why).
struct RecordsFound {
  std::map<std::string, std::vector<std::uint8_t>> ours;
  std::map<std::string, std::string> foreign;  // file name -> why it is not used
  // Records of another identity: their own bytes (after the header), to say
  // what they held when the directory lost its identity file.
  std::map<std::string, std::vector<std::uint8_t>> other_identity;
};

std::optional<std::string> ScanRecords(const fs::path& dir, const std::vector<std::uint8_t>& id, RecordsFound& found) {
  std::error_code ec;
  const fs::path records = RecordsDir(dir);
  if (!Exists(records)) return std::nullopt;
  if (!fs::is_directory(fs::symlink_status(records, ec))) return records.string() + ": not a directory";
  for (const auto& e : fs::directory_iterator(records, ec)) {
    const std::string file = e.path().filename().string();
    if (file.ends_with(PendingSuffix)) continue;
    const std::string stem = file.ends_with(RecordSuffix) ? file.substr(0, file.size() - 4) : file;
    if (!file.ends_with(RecordSuffix) || !hw::ParseRecoveryRecordName(stem)) {
      found.foreign[file] = "not a record's name (bbflash-recovery-BB-DD.rec, lower-case hexadecimal)";
      continue;
    }
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      found.foreign[file] = "not a regular file";
      continue;
    }
    sim::ReadResult read = sim::ReadRegularFile(e.path(), MaxRecordBytes);
    if (read.problem) {
      found.foreign[file] = *read.problem;
      continue;
    }
    const std::vector<std::uint8_t>& b = read.bytes;
    const std::size_t head = sizeof RecordMark + IdentityBytes;
    if (b.size() < head || !std::equal(std::begin(RecordMark), std::end(RecordMark), b.begin())) {
      found.foreign[file] = "not a record file of this state directory";
      continue;
    }
    if (!std::equal(id.begin(), id.end(), b.begin() + sizeof RecordMark)) {
      found.foreign[file] = "made for another state directory (its identity differs)";
      found.other_identity[file] = std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(head), b.end());
      continue;
    }
    found.ours[stem] = std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(head), b.end());
  }
  if (ec) return records.string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

std::filesystem::path StateFile(const std::filesystem::path& dir, std::uint8_t bus, std::uint8_t device) {
  char name[32];
  std::snprintf(name, sizeof name, "adapter-%02x-%02x.bin", bus, device);
  return dir / name;
}

std::filesystem::path ProtectionFile(const std::filesystem::path& dir, std::uint8_t bus, std::uint8_t device) {
  char name[40];
  std::snprintf(name, sizeof name, "adapter-%02x-%02x.protection", bus, device);
  return dir / name;
}

std::filesystem::path RecordsDir(const std::filesystem::path& dir) { return dir / "records"; }

std::string StatePcName(const std::filesystem::path& dir) {
  if (!Exists(dir / IdentityName)) return {};
  std::vector<std::uint8_t> id;
  if (StateIdentity(dir, id)) return {};
  return common::HexBytes(id);
}

std::filesystem::path IndexStateFile(const std::filesystem::path& dir, std::size_t adapter) {
  return dir / ("adapter" + std::to_string(adapter) + ".bin");
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> StateLock::Take(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "cannot be created: " + Error(errno);
  const fs::path lock = dir / "lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd_ < 0) return "its lock file cannot be opened: " + Error(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return "its lock file is not a regular file";
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? "another run is using this state directory" : "cannot be locked: " + Error(errno);
  }
  return std::nullopt;
}

sim::Machine::RecordDurability StateRecordDurability(const std::filesystem::path& dir) {
  return [dir](const std::string& name, const std::vector<std::uint8_t>* bytes) {
    if (!hw::ParseRecoveryRecordName(name)) return false;
    const fs::path records = RecordsDir(dir);
    const fs::path file = records / (name + RecordSuffix);
    // A file under the name that is not one of this directory's records is
    // never replaced: the write fails.
    std::vector<std::uint8_t> id;
    if (StateIdentity(dir, id)) return false;
    RecordsFound found;
    if (ScanRecords(dir, id, found)) return false;
    if (found.foreign.count(name + RecordSuffix) != 0) return false;
    if (bytes == nullptr) return ::access(records.c_str(), W_OK | X_OK) == 0;
    if (::mkdir(records.c_str(), 0755) != 0 && errno != EEXIST) return false;
    const fs::path pending = records / (name + PendingSuffix);
    if (WriteFlushed(pending, RecordFileBytes(id, *bytes))) return false;
    return !SyncDir(records).has_value();
  };
}

std::optional<std::string> StateDirProblem(const std::filesystem::path& dir) {
  if (dir.empty()) return "the path is empty";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "is not a directory (--state names a directory)";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "cannot write in it: " + Error(errno);
    return std::nullopt;
  }
  if (::lstat(dir.c_str(), &st) == 0) return "is a dangling symbolic link";
  // Created when the state is saved: its parent must be there and writable.
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "cannot be created: no directory " + parent.string();
  }
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return "cannot be created: " + Error(errno);
  return std::nullopt;
}

namespace {

// What a record of a directory that has lost its identity file held, and what
// the board shows there now: the record cannot be shown to be this
// directory's, so it is not used, and the bytes it kept stay as the
// interrupted run left them.
std::string LostIdentityNote(sim::Machine& machine, const fs::path& dir, const std::string& file,
                             const std::vector<std::uint8_t>& bytes) {
  std::string note = (RecordsDir(dir) / file).string() + ": " + (dir / IdentityName).string() +
                     " was missing, so this recovery record cannot be shown to be this directory's: not used, and "
                     "not replaced";
  const std::optional<RecoveryRecord> record = DecodeRecoveryRecord(bytes);
  if (!record) return note + " (nor can it be read as a record)";
  char slot[8];
  std::snprintf(slot, sizeof slot, "%02X %02X", record->board.bus, record->board.devfn);
  std::uint32_t held = 0, differ = 0, erased = 0;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::DisplayAdapter& a = machine.adapter(i);
    if (a.flash() == nullptr || a.config().bus != record->board.bus ||
        a.config().device != static_cast<std::uint8_t>(record->board.devfn >> 3)) {
      continue;
    }
    const sim::BoardWiring wiring = sim::BoardWiring::For(a.config().wiring);
    const std::vector<std::uint8_t>& array = a.flash()->array();
    for (const RecoveryRange& range : record->ranges) {
      for (std::size_t k = 0; k < range.bytes.size(); ++k) {
        const auto w = static_cast<std::uint32_t>(range.offset + k);
        const std::uint8_t now = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
        ++held;
        if (now != range.bytes[k]) ++differ;
        if (now != range.bytes[k] && now == 0xFF) ++erased;
      }
    }
  }
  if (held == 0) return note + "; the board it names (at " + slot + ") is not in this machine";
  if (differ == 0) {
    return note + "; the " + std::to_string(held) + " bytes it kept of the flash ROM at " + slot +
           " read as it kept them";
  }
  return note + "; the flash ROM at " + slot + " is not as the interrupted run found it: " + std::to_string(differ) +
         " of the " + std::to_string(held) + " bytes the record kept differ (" + std::to_string(erased) +
         " read erased), and stay so until the record is put back by hand or the board is restored from a backup";
}

// This directory's records into the machine's store; a note per record file
// not used (those of another identity are said later, with what they held,
// when the directory lost its identity file).
void LoadRecords(sim::Machine& machine, const fs::path& dir, RecordsFound& found, bool had_identity,
                 std::vector<std::string>* notes) {
  for (auto& [name, bytes] : found.ours) machine.records()[name] = std::move(bytes);
  if (notes == nullptr) return;
  for (const auto& [file, why] : found.foreign) {
    if (!had_identity && found.other_identity.count(file) != 0) continue;
    notes->push_back((RecordsDir(dir) / file).string() + ": " + why + ": not used, and not replaced");
  }
}

// The file adapter `i` keeps its array in: under the adapter's address, or
// the name of an earlier version (with a note); empty when neither is there.
fs::path ArrayFile(const fs::path& dir, const sim::DisplayAdapter& adapter, std::size_t i,
                   std::vector<std::string>* notes) {
  fs::path file = StateFile(dir, adapter.config().bus, adapter.config().device);
  if (Exists(file)) return file;
  file = IndexStateFile(dir, i);
  if (!Exists(file)) return {};
  if (notes != nullptr) {
    notes->push_back(file.string() + ": read for the adapter on bus " + std::to_string(adapter.config().bus) +
                     ", device " + std::to_string(adapter.config().device) + " (a state file of an earlier version)");
  }
  return file;
}

// The part's protection as the last run left it; without the file the
// machine's setting stands.
std::optional<std::string> LoadProtection(sim::FlashPart& part, const fs::path& dir, const sim::DisplayAdapter& adapter) {
  const fs::path pfile = ProtectionFile(dir, adapter.config().bus, adapter.config().device);
  if (!part.switchable_protection().has_value() || !Exists(pfile)) return std::nullopt;
  sim::ReadResult p = sim::ReadRegularFile(pfile, 16);
  if (p.problem) return pfile.string() + ": " + *p.problem;
  const std::string word(p.bytes.begin(), p.bytes.end());
  if (word != "on\n" && word != "off\n") return pfile.string() + ": \"on\" or \"off\" expected";
  part.set_switchable_protection(word == "on\n");
  return std::nullopt;
}

// Adapter `i`'s array (of the part's size exactly) and protection, when the
// directory holds them.
std::optional<std::string> LoadAdapter(sim::DisplayAdapter& adapter, std::size_t i, const fs::path& dir,
                                       std::vector<std::string>* notes) {
  sim::FlashPart* part = adapter.flash();
  if (part == nullptr) return std::nullopt;
  const fs::path file = ArrayFile(dir, adapter, i, notes);
  if (file.empty()) return std::nullopt;
  sim::ReadResult read = sim::ReadRegularFile(file, part->array().size());
  if (read.problem) return file.string() + ": " + *read.problem;
  if (read.bytes.size() != part->array().size()) {
    return file.string() + ": " + std::to_string(read.bytes.size()) + " bytes, but the " +
           std::string(part->spec().name) + " of adapter " + std::to_string(i) + " holds " +
           std::to_string(part->array().size());
  }
  part->array() = std::move(read.bytes);
  return LoadProtection(*part, dir, adapter);
}

}  // namespace

std::optional<std::string> LoadState(sim::Machine& machine, const std::filesystem::path& dir,
                                     std::vector<std::string>* notes) {
  if (!Exists(dir)) return std::nullopt;
  if (auto err = FinishStoppedSave(dir, notes)) return err;
  std::vector<std::uint8_t> id;
  const bool had_identity = Exists(dir / IdentityName);
  if (auto err = StateIdentity(dir, id)) return err;
  RecordsFound found;
  if (auto err = ScanRecords(dir, id, found)) return err;
  LoadRecords(machine, dir, found, had_identity, notes);
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    if (auto err = LoadAdapter(machine.adapter(i), i, dir, notes)) return err;
  }
  if (!had_identity && notes != nullptr) {
    for (const auto& [file, bytes] : found.other_identity) {
      notes->push_back(LostIdentityNote(machine, dir, file, bytes));
    }
  }
  return std::nullopt;
}

namespace {

// The files a save writes and removes together, and the notes for the
// index-named files it renames.
struct SaveSet {
  std::vector<common::FileSetEntry> put;
  std::vector<std::string> remove;
  std::vector<std::string> moved;
};

// Adapter `i`'s array and protection; its index-named file of an earlier
// version goes when the new name is not there yet.
void AddAdapter(const sim::DisplayAdapter& adapter, std::size_t i, const fs::path& dir, SaveSet& set) {
  const sim::FlashPart* part = adapter.flash();
  if (part == nullptr) return;
  const fs::path file = StateFile(dir, adapter.config().bus, adapter.config().device);
  const bool had_new = Exists(file);
  set.put.push_back({file.filename().string(), part->array()});
  if (const std::optional<bool> on = part->switchable_protection()) {
    const std::string word = *on ? "on\n" : "off\n";
    const fs::path pfile = ProtectionFile(dir, adapter.config().bus, adapter.config().device);
    set.put.push_back({pfile.filename().string(), std::vector<std::uint8_t>(word.begin(), word.end())});
  }
  const fs::path old = IndexStateFile(dir, i);
  if (!had_new && Exists(old)) {
    set.remove.push_back(old.filename().string());
    set.moved.push_back(old.string() + ": now " + file.string() + " (state files are named by the adapter's bus and device)");
  }
}

// The machine's records, each under this directory's identity, and the
// directory's records the machine no longer holds removed; a file of the name
// that is not this directory's is never replaced.
std::optional<std::string> AddRecords(const std::map<std::string, std::vector<std::uint8_t>>& records,
                                      const fs::path& dir, const std::vector<std::uint8_t>& id,
                                      const RecordsFound& found, SaveSet& set) {
  if (!records.empty()) {
    if (::mkdir(RecordsDir(dir).c_str(), 0755) != 0 && errno != EEXIST) {
      return RecordsDir(dir).string() + ": cannot be created: " + Error(errno);
    }
  }
  for (const auto& [name, bytes] : records) {
    if (found.foreign.count(name + RecordSuffix) != 0) {
      return (RecordsDir(dir) / (name + RecordSuffix)).string() + ": not a record of this state directory: not replaced";
    }
    set.put.push_back({"records/" + name + RecordSuffix, RecordFileBytes(id, bytes)});
  }
  for (const auto& [name, bytes] : found.ours) {
    if (records.count(name) == 0) set.remove.push_back("records/" + name + RecordSuffix);
  }
  return std::nullopt;
}

// After the save: the records the run made durable as it went are in place
// now, so their pending files go; a records directory the run made for
// records it then removed goes too (rmdir leaves one that holds anything).
void TidyRecords(const fs::path& dir, bool no_records) {
  std::error_code ec;
  if (fs::is_directory(RecordsDir(dir), ec)) {
    for (const auto& e : fs::directory_iterator(RecordsDir(dir), ec)) {
      if (e.path().filename().string().ends_with(PendingSuffix)) ::unlink(e.path().c_str());
    }
  }
  if (no_records) (void)::rmdir(RecordsDir(dir).c_str());
}

}  // namespace

std::optional<std::string> SaveState(sim::Machine& machine, const std::filesystem::path& dir,
                                     std::vector<std::string>* notes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return dir.string() + ": " + ec.message();
  std::vector<std::uint8_t> id;
  if (auto err = StateIdentity(dir, id)) return err;
  RecordsFound found;
  if (auto err = ScanRecords(dir, id, found)) return err;

  // Every file is saved together: the arrays, the protections, the records.
  SaveSet set;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) AddAdapter(machine.adapter(i), i, dir, set);
  if (auto err = AddRecords(machine.records(), dir, id, found, set)) return err;
  common::HostFileCalls calls;
  if (const auto failed = common::WriteFileSet(calls, dir.string(), JournalName, set.put, set.remove, 0644)) {
    return Said(*failed);
  }
  TidyRecords(dir, machine.records().empty());
  if (notes != nullptr) notes->insert(notes->end(), set.moved.begin(), set.moved.end());
  return std::nullopt;
}

}  // namespace bbflash::simrun
