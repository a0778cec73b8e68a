/*
 * Turns a finished run's outcome, plus a few facts gathered around it, into a Cause: a stable
 * keyword and one sentence. FactsOf collects those facts from the machine, the updater's arguments
 * and the image. CauseOf then checks for a state problem before anything else, and otherwise hands
 * off to one helper per outcome. Each helper matches prefixes of the updater's reason line, the
 * facts, and how the target's array changed (ChangeOf compares it with facts.before). CauseTable
 * lists the keywords with the outcomes they go with and their meanings.
 */
#include "bbflash-sim/causes.h"

#include <cstdio>
#include <utility>

#include "config/device_ids.h"
#include "image_check/image_check.h"
#include "common/text.h"

namespace bbflash::simrun {

namespace {


// The adapter the update worked on, or the first with a part.
const AdapterEnd* Target(const RunOutcome& o, std::size_t* index) {
  // A set o.target is taken as an index into o.adapters as it stands, whether or not that adapter
  // has a part. Without it, the first adapter naming a flash part wins: adapters [no part, M25P10]
  // give index 1. The comma operator stores the index and then yields the pointer.
  if (o.target) return *index = *o.target, &o.adapters[*o.target];
  for (std::size_t i = 0; i < o.adapters.size(); ++i) {
    if (o.adapters[i].flash) return *index = i, &o.adapters[i];
  }
  // Reached when there is no target and no adapter has a part; *index keeps whatever the caller
  // put there.
  return nullptr;
}

// How the target's array changed during the run: bytes that differ from what
// it held at the start, and the first of them.
struct Change {
  std::size_t bytes = 0;
  std::uint32_t first = 0;
};
Change ChangeOf(const RunOutcome& o, const CauseFacts& f) {
  Change c;
  std::size_t i = 0;
  const AdapterEnd* t = Target(o, &i);
  // Gives zero change when there is no target, no start array for it, or the two arrays differ in
  // size. So a size mismatch reads as "nothing changed".
  if (t == nullptr || i >= f.before.size() || f.before[i].size() != t->contents.size()) return c;
  for (std::size_t p = 0; p < t->contents.size(); ++p) {
    if (t->contents[p] != f.before[i][p]) {
      // The post-increment test records a position only when the count goes from 0 to 1.
      // Differences at 5 and 9 give bytes 2 and first 5.
      if (c.bytes++ == 0) c.first = static_cast<std::uint32_t>(p);
    }
  }
  return c;
}

// Names the target by bus and device in two hex digits: bus 1, device 0 gives "the board at 01
// 00". Without a target it gives plain "the board".
std::string Slot(const RunOutcome& o) {
  std::size_t i = 0;
  const AdapterEnd* t = Target(o, &i);
  if (t == nullptr) return "the board";
  char text[32];
  std::snprintf(text, sizeof text, "the board at %02X %02X", t->bus, t->device);
  return text;
}

// Appends " The ROM is unchanged." to the sentence. The helpers use it for the causes where they
// report the part as untouched.
Cause Unchanged(const std::string& keyword, const std::string& what) { return {keyword, what + " The ROM is unchanged."}; }

}  // namespace

// Each row holds the keyword, the outcomes it can come with as comma-separated text, and its
// meaning. "record-kept" appears under both failed and refused.
const std::vector<CauseRow> CauseTable = {
    {"written", "written", "the image was written and verified"},
    {"already-programmed", "already-programmed", "the ROM held the image; nothing was written"},
    {"image-for-other-chip", "written, already-programmed", "the image's device ID is not the board's"},
    {"write-protected", "failed", "the part took no byte: the ROM is unchanged"},
    {"half-written", "failed", "the part holds neither its old contents nor the image"},
    {"unlocked", "failed", "the image is written but the part's write protection cannot be turned on"},
    {"record-kept", "failed, refused", "a recovery record for the board is kept (an earlier run's, or this one's)"},
    {"part-too-small", "refused", "the part is smaller than the image"},
    {"other-vendor", "refused", "the board is another vendor's; -f writes it"},
    {"part-not-identified", "refused, not-found", "the flash part was not identified"},
    {"inverted-rom", "refused", "a QV20 board's parallel ROM is wired inverted; it takes only an inverted image"},
    {"no-access", "refused, not-found", "the adapter's ROM or registers could not be reached"},
    {"rom-unchanged", "failed", "the update failed before the part changed (a part that did not answer in time)"},
    {"not-needed", "refused", "the listing says no board needs the update"},
    {"not-in-dos", "refused", "the updater runs only on a plain DOS"},
    {"no-adapter", "refused, not-found", "no adapter the updater knows was found"},
    {"power-loss-record-kept", "interrupted", "the power was lost; a record is kept: run again to mend"},
    {"power-loss", "interrupted", "the power was lost, no record is kept"},
    {"hang", "interrupted", "the run passed the machine's limit of virtual time"},
    {"signal", "interrupted", "a signal stopped the program"},
    {"state-not-saved", "failed", "the state could not be saved: the run is lost"},
    {"other", "any", "none of the above: the updater's own line says why"},
};

// Takes `before` by value and moves it into the facts. Forced only when the first argument is
// exactly "-f". records_kept reflects the machine's record store at the moment of the call, so
// calling this after the run gives the state at the end.
CauseFacts FactsOf(sim::Machine& machine, std::vector<std::vector<std::uint8_t>> before,
                   const std::vector<std::string>& args, std::span<const std::uint8_t> payload,
                   std::optional<std::string> state_problem) {
  CauseFacts f;
  f.image_device_id = image::CheckCarriedImage(payload).device_id;
  f.before = std::move(before);
  f.forced = !args.empty() && args.front() == "-f";
  f.records_kept = !machine.records().empty();
  f.state_problem = std::move(state_problem);
  return f;
}

// Yields text such as "; outcome failed, cause half-written: The part is half-written: ...".
std::string CauseSuffix(const RunOutcome& o) {
  return std::string("; outcome ") + OutcomeName(o.outcome) + ", cause " + o.cause + ": " + o.cause_text;
}

bool DeviceMismatch(const RunOutcome& o, std::uint16_t image_device_id) {
  std::size_t i = 0;
  const AdapterEnd* t = Target(o, &i);
  // True only when o.target is set explicitly. Target's fallback to the first adapter with a part
  // never counts as a mismatch.
  return t != nullptr && o.target.has_value() && t->device_id != image_device_id;
}

namespace {

// Written or already programmed: only an image for another chip is worth a word.
Cause DoneCause(const RunOutcome& o, const CauseFacts& f) {
  if (DeviceMismatch(o, f.image_device_id)) {
    std::size_t i = 0;
    const AdapterEnd* t = Target(o, &i);
    // The sentence opens with the outcome and gives both device IDs in four hex digits.
    return {"image-for-other-chip", std::string(o.outcome == Outcome::Written ? "Written" : "Already programmed") +
                                        ", but the image was built for device " + common::HexNumber(f.image_device_id, 4) +
                                        " and " + Slot(o) + " is a " + common::HexNumber(t->device_id, 4) +
                                        ": it may leave the board without video."};
  }
  if (o.outcome == Outcome::Written) return {"written", "The image was written and verified."};
  return {"already-programmed", "The ROM already held the image; nothing was written."};
}

// A failure that changed the part: how many bytes, from where.
Cause HalfWritten(const RunOutcome& o, const Change& change) {
  std::string s = "The part is half-written: " + std::to_string(change.bytes) +
                  " bytes differ from what it held before (the first at part address " + common::HexNumber(change.first, 0) + ")";
  // first_difference is an offset into the window against the image. It is separate from
  // change.first, which is a part address against the array at the start.
  if (o.first_difference) s += ", and it differs from the image from window offset " + common::HexNumber(*o.first_difference, 0);
  return {"half-written", s + "; run again, or restore a backup."};
}

Cause FailedCause(const RunOutcome& o, const CauseFacts& f, const Change& change) {
  const std::string& r = o.reason;
  // Order matters here. Unlocked comes first, because the image is already written. A kept record
  // comes next and wins even when bytes changed. Only then are changed bytes checked, and after
  // them the write errors.
  if (r.starts_with("Flash ROM is unlocked")) {
    return {"unlocked", "The image is written, but the part takes plain writes: its write protection cannot be "
                        "turned on."};
  }
  if (f.records_kept || r.starts_with("Error: the bytes at risk") || r.starts_with("Error: a recovery record")) {
    return {"record-kept", "A recovery record for " + Slot(o) +
                               " is kept: the bytes it holds go back on the next run (run again to mend)."};
  }
  if (change.bytes != 0) return HalfWritten(o, change);
  // Reached only when no byte changed. A "Write Error" prefix, or "not erased" anywhere in the
  // reason, means the part took nothing.
  if (r.starts_with("Write Error") || r.find("not erased") != std::string::npos) {
    return Unchanged("write-protected", "The part took no byte of the image (it is write-protected or does "
                                        "not program).");
  }
  // Any other failure with an unchanged part carries the updater's reason in brackets.
  return Unchanged("rom-unchanged", "The update failed before the part changed (" + r + ").");
}

// "Your graphic board does not need ...": no adapter, another vendor's, or truly not needed.
Cause NotNeededCause(const RunOutcome& o, const CauseFacts& f) {
  std::size_t i = 0;
  // Only an explicit target counts; without one, Target's first-adapter fallback is not used and
  // the cause is no-adapter.
  const AdapterEnd* t = o.target ? Target(o, &i) : nullptr;
  if (t == nullptr) return Unchanged("no-adapter", "The scan found no adapter the updater knows.");
  // The low 16 bits of the subsystem are compared with BoardVendorId; the default machine's
  // 0x00014244 compares 0x4244. With -f, the vendor check is skipped.
  if (!f.forced && (t->subsystem & 0xFFFFu) != BoardVendorId) {
    char sub[16];
    // Prints the whole 32-bit subsystem as eight hex digits.
    std::snprintf(sub, sizeof sub, "0x%08X", t->subsystem);
    return Unchanged("other-vendor", "The board is another vendor's (subsystem " + std::string(sub) +
                                         "): -f writes it all the same.");
  }
  return Unchanged("not-needed", "The listing says the board does not need this update.");
}

Cause PartTooSmall(const RunOutcome& o) {
  std::size_t i = 0;
  const AdapterEnd* t = Target(o, &i);
  const std::string part = t != nullptr && t->flash ? " (" + *t->flash + ", " + std::to_string(t->contents.size()) + " bytes)" : "";
  // The image size in the sentence is a fixed number, not read from the payload.
  return Unchanged("part-too-small", "The flash part" + part + " is too small for the image (53248 bytes).");
}

Cause RefusedCause(const RunOutcome& o, const CauseFacts& f) {
  const std::string& r = o.reason;
  // A record left in the store overrides every reason. The prefixes checked differ from
  // FailedCause's: "the recovery record" here, "the bytes at risk" there.
  if (f.records_kept || r.starts_with("Error: the recovery record") || r.starts_with("Error: a recovery record")) {
    return Unchanged("record-kept", "A recovery record for " + Slot(o) +
                                        " could not be written or is kept from an earlier run, so no step put "
                                        "bytes at risk.");
  }
  // This is an exact match, not a prefix match like the checks around it.
  if (r == "File too large.") return PartTooSmall(o);
  if (r == "Flash type unknown.") return Unchanged("part-not-identified", "The flash part was not identified.");
  if (r.starts_with("QV20 ")) {
    return Unchanged("inverted-rom", "The board's parallel ROM is wired inverted (TVO/DVO): it takes only an "
                                     "inverted image (-pi).");
  }
  if (r.starts_with("Your graphic board does not need")) return NotNeededCause(o, f);
  if (r.starts_with("Rom mapping error") || r.starts_with("Reg mapping error") || r.starts_with("SetupAccess")) {
    return Unchanged("no-access", "The adapter's ROM or registers could not be reached (" + r + ").");
  }
  if (r.starts_with("Please reboot to DOS")) return Unchanged("not-in-dos", "The updater runs only on a plain DOS.");
  // Any reason not matched above is passed through under "other".
  return Unchanged("other", "The updater declined: " + r);
}

Cause NotFoundCause(const RunOutcome& o) {
  const std::string& r = o.reason;
  // "not detected" anywhere in the reason means no part answered. An "Adapter " prefix means the
  // scan found nothing. Every other reason is taken as unreachable ROM or registers.
  if (r.find("not detected") != std::string::npos) {
    return Unchanged("part-not-identified", "No flash part answered on the adapter (" + r + ").");
  }
  if (r.starts_with("Adapter ")) return Unchanged("no-adapter", "The scan found no adapter to update (" + r + ").");
  return Unchanged("no-access", "The adapter's ROM or registers could not be reached (" + r + ").");
}

Cause InterruptedCause(const RunOutcome& o, const CauseFacts& f, const Change& change) {
  // A kept record wins first. Without one, the keyword is "power-loss" either way, and only the
  // sentence says whether bytes changed.
  if (o.ended == Ended::PowerLoss) {
    if (f.records_kept) {
      return {"power-loss-record-kept", "The power was lost; a recovery record for " + Slot(o) +
                                            " is kept: run again to mend the board."};
    }
    if (change.bytes == 0) return Unchanged("power-loss", "The power was lost.");
    return {"power-loss", "The power was lost with " + std::to_string(change.bytes) +
                              " bytes changed and no record kept: run again to write the image."};
  }
  if (o.ended == Ended::Interrupted) return {"signal", "A signal stopped the program: " + o.reason + "."};
  // Every ending other than power loss or a signal is reported as a hang.
  return {"hang", "The run passed the machine's limit of virtual time: " + o.reason + "."};
}

}  // namespace

// A state problem overrides the outcome entirely. ChangeOf runs only for failed and interrupted
// runs, the only helpers that use it.
Cause CauseOf(const RunOutcome& o, const CauseFacts& f) {
  if (f.state_problem) {
    return {"state-not-saved", "The state could not be saved (" + *f.state_problem +
                                   "): the board's files hold what they held before the run."};
  }
  switch (o.outcome) {
    case Outcome::Written:
    case Outcome::AlreadyProgrammed: return DoneCause(o, f);
    case Outcome::Failed: return FailedCause(o, f, ChangeOf(o, f));
    case Outcome::Refused: return RefusedCause(o, f);
    case Outcome::NotFound: return NotFoundCause(o);
    case Outcome::Interrupted: return InterruptedCause(o, f, ChangeOf(o, f));
  }
  // Reached only when o.outcome holds none of the enumerators listed above.
  return {"other", o.reason};
}

}  // namespace bbflash::simrun
