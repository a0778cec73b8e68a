#pragma once
// Several files of one directory saved together, all of them or none, through
// the atomic writer's steps (common/atomic_file.h):
//
//  1. each file is written beside its place as REL.new (a left-over there is
//     removed first; no link followed) and flushed, and the directories that
//     hold them are flushed;
//  2. a journal naming what goes where is written atomically under its own
//     name (through JOURNAL.new): "put REL" (REL.new goes to REL) and
//     "remove REL" lines, then "end";
//  3. the files are renamed into place, the files the set drops are removed,
//     the directories flushed, and the journal removed (the directory flushed
//     again).
//
// A stop at any instant leaves the old files (with .new files the owner
// removes at its next start), or a journal that CarryOutFileSet finishes:
// never a mix. REL is relative to the directory and never holds "..".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"

namespace bbflash::common {

struct FileSetJournal {
  std::vector<std::string> put;     // REL.new goes to REL
  std::vector<std::string> remove;  // REL goes
};

[[nodiscard]] std::string FileSetJournalText(const FileSetJournal& journal);
// nullopt for a text that is not a whole journal (no "end" last, another
// line, a name with "..").
[[nodiscard]] std::optional<FileSetJournal> ParseFileSetJournal(std::string_view text);

// Where a set's write stopped: the path, what could not be done to it, and
// the errno.
struct FileSetFailure {
  enum class Step {
    Write,  // a file (or the journal) could not be written or put in place
    Flush,  // a directory could not be flushed
    Remove, // a file (or the journal) could not be removed
  };
  Step step = Step::Write;
  std::string path;
  int error = 0;  // a positive errno
};

struct FileSetEntry {
  std::string rel;
  std::vector<std::uint8_t> bytes;
};

// Steps 1 to 3 above, in `dir`, with `journal` the journal's name there;
// the new files get `mode`. nullopt once the set is in place and the journal
// gone.
[[nodiscard]] std::optional<FileSetFailure> WriteFileSet(FileCalls& fs, const std::string& dir,
                                                         const std::string& journal,
                                                         const std::vector<FileSetEntry>& put,
                                                         const std::vector<std::string>& remove, unsigned mode);

// Step 3 alone, for a journal a stopped write left: a REL.new already renamed
// (or never written) and a REL already removed are passed over, so carrying a
// journal out twice does no harm.
[[nodiscard]] std::optional<FileSetFailure> CarryOutFileSet(FileCalls& fs, const std::string& dir,
                                                            const std::string& journal,
                                                            const FileSetJournal& set);

}  // namespace bbflash::common
