// The cause of a run read from its outcome alone: every keyword the --result
// documents may carry is reached, and each with an outcome its row in the
// table of causes allows.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bbflash-sim/causes.h"
#include "bbflash-sim/runner.h"

namespace bbflash {
namespace {

using simrun::Ended;
using simrun::Outcome;

// 0x20000 is 131072 bytes, the size the "too large" case expects in its sentence. Both the board's
// contents and the `before` snapshot are filled with 0xFF to this length, so by default no byte
// differs.
constexpr std::size_t PartSize = 0x20000;

// One board at 01 00 with a 128 KiB part, the board maker's, the update's target.
simrun::RunOutcome OneBoard(Outcome outcome, Ended ended, std::string reason) {
  // The fields are set to match the sentences the cases look for: bus 1 and device 0 appear as "01
  // 00", and device id 0x0501 is what the "other chip" case sets against its image's 0x0531. The
  // target is index 0 of the single adapter.
  simrun::RunOutcome o;
  o.outcome = outcome;
  o.ended = ended;
  o.reason = std::move(reason);
  simrun::AdapterEnd a;
  a.bus = 1;
  a.device = 0;
  a.device_id = 0x0501;
  a.subsystem = 0x00014244;
  a.flash = "AT29C010A";
  a.contents.assign(PartSize, 0xFF);
  o.adapters.push_back(a);
  o.target = 0;
  return o;
}

// One row per run: `outcome`, `ended` and `reason` go to OneBoard, and `keyword` must match
// exactly. `says` only has to appear somewhere in the sentence, and `tweak`, when set, runs after
// the defaults below, so it can override them.
struct Case {
  const char* name;
  Outcome outcome;
  Ended ended;
  std::string reason;
  std::string keyword;
  std::string says;  // a piece of the sentence
  // What sets this case apart from one board written and verified.
  std::function<void(simrun::RunOutcome&, simrun::CauseFacts&)> tweak = nullptr;
};

// Bytes 0x10, 0x11 and 0x40 of the part differ from the start of the run.
void ThreeBytesChanged(simrun::RunOutcome& o, simrun::CauseFacts&) {
  // The three offsets drop from 0xFF to 0x00 against an all-0xFF `before`. That gives the "3 bytes
  // differ ... the first at part address 0x10" that the half-written case expects, and the "3
  // bytes changed" of the power case.
  for (const std::size_t at : {0x10, 0x11, 0x40}) o.adapters[0].contents[at] = 0x00;
}
// With a record kept, a failure or a power loss is expected to yield the record-kept keywords
// instead of the plain ones.
void RecordKept(simrun::RunOutcome&, simrun::CauseFacts& f) { f.records_kept = true; }
// The adapter stays in `adapters` but none is the target; both cases using this expect
// "no-adapter", whatever the updater's reason.
void NoTarget(simrun::RunOutcome& o, simrun::CauseFacts&) { o.target.reset(); }
// 0x00014244 becomes 0x00011234, the number the "other vendor" sentence must quote. Combined with
// `forced`, the same change is expected to give "not-needed" instead.
void OtherVendor(simrun::RunOutcome& o, simrun::CauseFacts&) { o.adapters[0].subsystem = 0x00011234; }

// Linear search of CauseTable by keyword. It returns null when no row matches, which the test
// turns into a failed ASSERT rather than dereferencing.
const simrun::CauseRow* RowOf(const std::string& keyword) {
  for (const simrun::CauseRow& row : simrun::CauseTable) {
    if (row.keyword == keyword) return &row;
  }
  return nullptr;
}

TEST(Causes, EveryKeywordIsReachedWithAnOutcomeItsRowAllows) {
  // Several keywords are reached by more than one case, such as record-kept, no-access,
  // write-protected and part-not-identified. That is why the end of the test compares the set of
  // keywords reached, not the number of cases, against the table.
  const std::vector<Case> cases = {
      {"written", Outcome::Written, Ended::Restart, "", "written", "written and verified"},
      {"already", Outcome::AlreadyProgrammed, Ended::Exit, "", "already-programmed", "nothing was written"},
      {"other chip", Outcome::Written, Ended::Restart, "", "image-for-other-chip",
       "built for device 0x0531 and the board at 01 00 is a 0x0501",
       [](simrun::RunOutcome&, simrun::CauseFacts& f) { f.image_device_id = 0x0531; }},
      // The program calls a run whose state could not be saved a failure, whatever the updater said.
      {"state", Outcome::Failed, Ended::Restart, "", "state-not-saved", "(disk full)",
       [](simrun::RunOutcome&, simrun::CauseFacts& f) { f.state_problem = "disk full"; }},
      {"unlocked", Outcome::Failed, Ended::Exit, "Flash ROM is unlocked.", "unlocked", "cannot be turned on"},
      {"failed, record", Outcome::Failed, Ended::Exit, "Erase error.", "record-kept", "run again to mend",
       RecordKept},
      {"failed, record unsaid", Outcome::Failed, Ended::Exit, "Error: the bytes at risk could not be kept.",
       "record-kept", "the board at 01 00"},
      {"half-written", Outcome::Failed, Ended::Exit, "Verify error.", "half-written",
       "3 bytes differ from what it held before (the first at part address 0x10)", ThreeBytesChanged},
      {"write error", Outcome::Failed, Ended::Exit, "Write Error at 0x0.", "write-protected", "ROM is unchanged"},
      {"not erased", Outcome::Failed, Ended::Exit, "Data not erased.", "write-protected", "took no byte"},
      {"failed early", Outcome::Failed, Ended::Exit, "Erase timeout.", "rom-unchanged", "(Erase timeout.)"},
      {"refused, record", Outcome::Refused, Ended::Exit, "Error: the recovery record cannot be written.",
       "record-kept", "no step put bytes at risk"},
      {"too large", Outcome::Refused, Ended::Exit, "File too large.", "part-too-small",
       "(AT29C010A, 131072 bytes) is too small"},
      {"unknown part", Outcome::Refused, Ended::Exit, "Flash type unknown.", "part-not-identified", "not identified"},
      {"not detected", Outcome::NotFound, Ended::Exit, "Flash not detected.", "part-not-identified",
       "No flash part answered"},
      {"inverted", Outcome::Refused, Ended::Exit, "QV20 board: use -pi.", "inverted-rom", "inverted image"},
      {"not needed", Outcome::Refused, Ended::Exit, "Your graphic board does not need this update.", "not-needed",
       "does not need"},
      {"forced, not needed", Outcome::Refused, Ended::Exit, "Your graphic board does not need this update.",
       "not-needed", "does not need",
       [](simrun::RunOutcome& o, simrun::CauseFacts& f) {
         OtherVendor(o, f);
         f.forced = true;
       }},
      {"other vendor", Outcome::Refused, Ended::Exit, "Your graphic board does not need this update.",
       "other-vendor", "(subsystem 0x00011234)", OtherVendor},
      {"no target", Outcome::Refused, Ended::Exit, "Your graphic board does not need this update.", "no-adapter",
       "found no adapter", NoTarget},
      {"no adapter", Outcome::NotFound, Ended::Exit, "Adapter not found.", "no-adapter", "(Adapter not found.)",
       NoTarget},
      {"rom mapping", Outcome::Refused, Ended::Exit, "Rom mapping error.", "no-access", "(Rom mapping error.)"},
      {"reg mapping", Outcome::Refused, Ended::Exit, "Reg mapping error.", "no-access", "could not be reached"},
      {"not found, no access", Outcome::NotFound, Ended::Exit, "SetupAccess failed.", "no-access",
       "could not be reached"},
      {"dos box", Outcome::Refused, Ended::Exit, "Please reboot to DOS and run again.", "not-in-dos", "plain DOS"},
      {"declined", Outcome::Refused, Ended::Exit, "Something else.", "other", "declined: Something else."},
      {"power, record", Outcome::Interrupted, Ended::PowerLoss, "the power was lost during the update",
       "power-loss-record-kept", "run again to mend the board", RecordKept},
      {"power, unchanged", Outcome::Interrupted, Ended::PowerLoss, "the power was lost before the update",
       "power-loss", "The ROM is unchanged."},
      {"power, changed", Outcome::Interrupted, Ended::PowerLoss, "the power was lost during the update",
       "power-loss", "with 3 bytes changed and no record kept", ThreeBytesChanged},
      {"hang", Outcome::Interrupted, Ended::Hang, "virtual time passed the machine's limit during the update", "hang",
       "limit of virtual time"},
      {"signal", Outcome::Interrupted, Ended::Interrupted, "a signal stopped the program during the update", "signal",
       "A signal stopped the program"},
  };
  // Collects each keyword CauseOf produced; the set drops repeats.
  std::set<std::string> reached;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simrun::RunOutcome o = OneBoard(c.outcome, c.ended, c.reason);
    simrun::CauseFacts f;
    // The defaults are an image built for the board's own 0x0501 and a `before` equal to the
    // contents. Untweaked cases therefore see neither a chip mismatch nor a changed byte.
    f.image_device_id = 0x0501;
    f.before = {std::vector<std::uint8_t>(PartSize, 0xFF)};
    if (c.tweak) c.tweak(o, f);
    const simrun::Cause cause = simrun::CauseOf(o, f);
    EXPECT_EQ(cause.keyword, c.keyword);
    // Only a fragment of the sentence is pinned; the sentence is printed on failure.
    EXPECT_NE(cause.sentence.find(c.says), std::string::npos) << cause.sentence;
    const simrun::CauseRow* row = RowOf(cause.keyword);
    ASSERT_NE(row, nullptr) << cause.keyword << " is not in the table of causes";
    const std::string allowed = row->outcome;
    // A row's outcome is either "any" or names separated by ", ". Wrapping both sides in ", " and
    // "," makes the match whole-word. For example, "failed, refused" becomes ", failed, refused,"
    // and outcome "failed" is searched as ", failed,", so one name inside a longer one cannot
    // match.
    if (allowed != "any") {
      EXPECT_NE((", " + allowed + ",").find(std::string(", ") + simrun::OutcomeName(c.outcome) + ","),
                std::string::npos)
          << cause.keyword << " with outcome " << simrun::OutcomeName(c.outcome) << "; its row says " << allowed;
    }
    reached.insert(cause.keyword);
  }
  // For a std::set, count is 0 or 1, so 1u means some case reached this row's keyword.
  for (const simrun::CauseRow& row : simrun::CauseTable) {
    EXPECT_EQ(reached.count(row.keyword), 1u) << row.keyword << " is never reached";
  }
}

}  // namespace
}  // namespace bbflash
