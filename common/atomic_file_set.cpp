/*
 * Saves several files of one directory together through a journal. WriteFileSet stages each file
 * as REL.new with WriteNewFile and flushes the folders. It then commits a FileSetJournal, written
 * atomically under its own name, and hands that journal to CarryOutFileSet. CarryOutFileSet
 * renames and unlinks what the journal lists, flushes, and removes the journal; it also runs alone
 * on a journal parsed by ParseFileSetJournal from FileSetJournalText's format.
 */
#include "common/atomic_file_set.h"

#include <cerrno>
#include <set>

namespace bbflash::common {
namespace {

constexpr const char* NewSuffix = ".new";

// Everything before the last slash: "a/b/c" gives "a/b", while a bare "c" gives an empty string,
// which FlushFolders skips.
std::string FolderOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Joins without doubling a slash: ("data", "a/b") gives "data/a/b", ("data/", "x") gives "data/x",
// ("", "x") gives "x", and an empty rel gives the directory itself.
std::string In(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  return dir.empty() || dir.ends_with('/') ? dir + rel : dir + "/" + rel;
}

// The directories of the set below `dir`, then `dir` itself, flushed; one not
// there (nothing of the set is in it) is passed over.
std::optional<FileSetFailure> FlushFolders(FileCalls& fs, const std::string& dir, const FileSetJournal& set) {
  // A set, so a folder named by several files is flushed once, in sorted order.
  std::set<std::string> folders;
  for (const auto* names : {&set.put, &set.remove}) {
    for (const std::string& rel : *names) {
      if (!FolderOf(rel).empty()) folders.insert(FolderOf(rel));
    }
  }
  for (const std::string& folder : folders) {
    const auto failed = SyncDirectory(fs, In(dir, folder));
    // ENOENT is passed over, since a folder that holds only removed names may be gone; any other
    // error stops before `dir` itself is flushed.
    if (failed && failed->error != ENOENT) return FileSetFailure{FileSetFailure::Step::Flush, In(dir, folder), failed->error};
  }
  if (const auto failed = SyncDirectory(fs, dir)) return FileSetFailure{FileSetFailure::Step::Flush, dir, failed->error};
  return std::nullopt;
}

}  // namespace

std::string FileSetJournalText(const FileSetJournal& j) {
  std::string t;
  // For put {"a", "b/c"} and remove {"d"} this gives "put a\nput b/c\nremove d\nend\n"; an empty
  // journal is just "end\n".
  for (const std::string& p : j.put) t += "put " + p + "\n";
  for (const std::string& r : j.remove) t += "remove " + r + "\n";
  return t + "end\n";
}

std::optional<FileSetJournal> ParseFileSetJournal(std::string_view text) {
  FileSetJournal j;
  bool ended = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string line(text.substr(0, eol));
    // With no newline left, the whole rest is the last line, so a final "end" without its newline
    // still counts.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Any line after "end", an empty one included, rejects the whole text.
    if (ended) return std::nullopt;
    if (line == "end") {
      ended = true;
    } else if (line.starts_with("put ") && line.find("..") == std::string::npos) {
      j.put.push_back(line.substr(4));
    } else if (line.starts_with("remove ") && line.find("..") == std::string::npos) {
      j.remove.push_back(line.substr(7));
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  return j;
}

std::optional<FileSetFailure> CarryOutFileSet(FileCalls& fs, const std::string& dir, const std::string& journal,
                                              const FileSetJournal& set) {
  for (const std::string& rel : set.put) {
    // -ENOENT means REL.new is not there, because an earlier run already renamed it or it was
    // never written, so a second run passes it over.
    const int r = fs.Rename(In(dir, rel) + NewSuffix, In(dir, rel), true);
    if (r != 0 && r != -ENOENT) return FileSetFailure{FileSetFailure::Step::Write, In(dir, rel), -r};
  }
  for (const std::string& rel : set.remove) {
    const int r = fs.Unlink(In(dir, rel));
    if (r != 0 && r != -ENOENT) return FileSetFailure{FileSetFailure::Step::Remove, In(dir, rel), -r};
  }
  if (auto failed = FlushFolders(fs, dir, set)) return failed;
  // The journal goes only after every rename, removal and flush, so a stop before this line leaves
  // a journal that a later CarryOutFileSet finishes.
  if (const int r = fs.Unlink(In(dir, journal)); r != 0) {
    return FileSetFailure{FileSetFailure::Step::Remove, In(dir, journal), -r};
  }
  if (const auto failed = SyncDirectory(fs, dir)) return FileSetFailure{FileSetFailure::Step::Flush, dir, failed->error};
  return std::nullopt;
}

std::optional<FileSetFailure> WriteFileSet(FileCalls& fs, const std::string& dir, const std::string& journal,
                                           const std::vector<FileSetEntry>& put, const std::vector<std::string>& remove,
                                           unsigned mode) {
  FileSetJournal set;
  set.remove = remove;
  // Every file beside its place first.
  for (const FileSetEntry& e : put) {
    const std::string staged = In(dir, e.rel) + NewSuffix;
    (void)fs.Unlink(staged);  // a left-over of a stopped write
    if (const auto failed = WriteNewFile(fs, staged, e.bytes, mode)) {
      return FileSetFailure{FileSetFailure::Step::Write, staged, failed->error};
    }
    // Only files actually staged enter the journal, in the order of `put`.
    set.put.push_back(e.rel);
  }
  // The staged files are named on the disk before the journal that moves them is.
  if (auto failed = FlushFolders(fs, dir, set)) return failed;
  // The commit: the journal, flushed and renamed into place.
  AtomicWrite w;
  w.dir = dir;
  w.name = journal;
  // A fixed temporary name, JOURNAL.new, which the writer removes first; replace lets a left-over
  // journal under the final name be overwritten.
  w.temporary = journal + NewSuffix;
  w.replace = true;
  w.mode = mode;
  if (const auto failed = WriteFileAtomically(fs, w, FileSetJournalText(set))) {
    // The writer's FlushDir step is reported as a Flush of `dir`; every other step is reported as
    // a Write of the journal's path.
    if (failed->step == WriteStep::FlushDir) return FileSetFailure{FileSetFailure::Step::Flush, dir, failed->error};
    return FileSetFailure{FileSetFailure::Step::Write, In(dir, journal), failed->error};
  }
  // The commit is done; from here a failure leaves the journal for CarryOutFileSet to finish.
  return CarryOutFileSet(fs, dir, journal, set);
}

}  // namespace bbflash::common
