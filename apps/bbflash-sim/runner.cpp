/*
 * Runs the updater's main sequence against a simulated machine and turns how it ended into a
 * RunOutcome, which is then rendered as exit statuses, a JSON result document and a closing line.
 * RunOnMachine wraps the machine in WatchedPort, which checks the stop flag and tells the observer
 * before each call. It also replaces the flow's report, progress and update routines with wrappers
 * that report phases and record update calls in an UpdateWatch. RunToTheEnd maps the machine's
 * reset, hang and power-loss exceptions, and Stopped, to an Ended value. Parts then settle unless
 * the power was lost, adapter end states are gathered, and Classify combines the UpdateTrace with
 * the updater's verdict.
 */
#include "bbflash-sim/runner.h"

#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "config/builtin_config.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "sim/display_adapter.h"
#include "common/sha256.h"
#include "common/text.h"

namespace bbflash::simrun {

// The final return is reached only for a value outside the listed enumerators; the same pattern
// holds for the two name functions below.
const char* EndedName(Ended ended) {
  switch (ended) {
    case Ended::Exit: return "exit";
    case Ended::Restart: return "restart";
    case Ended::Hang: return "hang";
    case Ended::PowerLoss: return "power-loss";
    case Ended::WaitingForKey: return "waiting-for-key";
    case Ended::Interrupted: return "interrupted";
  }
  return "exit";
}

const char* RunPhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::Scan: return "scan";
    case RunPhase::Listing: return "listing";
    case RunPhase::Identification: return "identification";
    case RunPhase::Erase: return "erase";
    case RunPhase::Program: return "program";
    case RunPhase::Verify: return "verify";
    case RunPhase::Idle: return "idle";
    case RunPhase::Restart: return "restart";
  }
  return "scan";
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Written: return "written";
    case Outcome::AlreadyProgrammed: return "already-programmed";
    case Outcome::Failed: return "failed";
    case Outcome::Refused: return "refused";
    case Outcome::NotFound: return "not-found";
    case Outcome::Interrupted: return "interrupted";
  }
  return "refused";
}

namespace {

// Thrown out of the updater's next call to the machine once a signal came.
struct Stopped {};

// The machine as the updater sees it, with a look at the stop flag before
// every call. Windows are the machine's own, so ROM and register accesses go
// straight to it.
class WatchedPort final : public hw::HardwarePort {
 public:
  // `stop` and `observer` may be null, and Check skips whichever is absent; the port holds only a
  // reference to the machine, so the machine must outlive it.
  WatchedPort(sim::Machine& m, const volatile std::sig_atomic_t* stop, RunObserver* observer)
      : m_(m), stop_(stop), observer_(observer) {}

  // Comma operator: Check runs first and may throw Stopped before the machine is touched,
  // otherwise the machine's value is returned.
  int PrivilegeLevel() override { return Check(), m_.PrivilegeLevel(); }
  std::uint8_t PciReadByte(std::uint8_t b, std::uint8_t d, std::uint8_t o) override {
    return Check(), m_.PciReadByte(b, d, o);
  }
  std::uint16_t PciReadWord(std::uint8_t b, std::uint8_t d, std::uint8_t o) override {
    return Check(), m_.PciReadWord(b, d, o);
  }
  std::uint32_t PciReadDword(std::uint8_t b, std::uint8_t d, std::uint8_t o) override {
    return Check(), m_.PciReadDword(b, d, o);
  }
  void PciWriteByte(std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint8_t v) override {
    Check();
    m_.PciWriteByte(b, d, o, v);
  }
  void PciWriteWord(std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint16_t v) override {
    Check();
    m_.PciWriteWord(b, d, o, v);
  }
  void PciWriteDword(std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint32_t v) override {
    Check();
    m_.PciWriteDword(b, d, o, v);
  }
  // The returned window belongs to the machine, so accesses through it bypass Check and the
  // observer.
  hw::Window MapPhysical(std::uint32_t phys) override { return Check(), m_.MapPhysical(phys); }
  void UnmapPhysical(hw::Window w) override {
    Check();
    m_.UnmapPhysical(w);
  }
  std::uint32_t PortRead32(std::uint16_t port) override { return Check(), m_.PortRead32(port); }
  void PortWrite8(std::uint16_t port, std::uint8_t v) override {
    Check();
    m_.PortWrite8(port, v);
  }
  // The observer hears of the wait with the time it starts, before the machine advances its clock
  // by `ms`.
  void WaitMs(std::uint32_t ms) override {
    Check();
    if (observer_ != nullptr) observer_->Wait(m_.clock().now(), ms);
    m_.WaitMs(ms);
  }
  std::uint32_t ClockMs() override { return Check(), m_.ClockMs(); }
  bool KeyWaiting() override { return Check(), m_.KeyWaiting(); }
  void Restart() override {
    Check();
    // The Restart phase is reported before the machine acts on the request.
    if (observer_ != nullptr) observer_->Phase(RunPhase::Restart, m_.clock().now());
    m_.Restart();
  }
  bool WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) override {
    Check();
    const bool done = m_.WriteRecord(name, bytes);
    // Reported after the store answered, so `done` is the machine's own result; written=true marks
    // a write, RemoveRecord passes false.
    if (observer_ != nullptr) observer_->Record(name, true, done, m_.clock().now());
    return done;
  }
  bool ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) override {
    return Check(), m_.ReadRecord(name, bytes);
  }
  bool RemoveRecord(const std::string& name) override {
    Check();
    const bool done = m_.RemoveRecord(name);
    if (observer_ != nullptr) observer_->Record(name, false, done, m_.clock().now());
    return done;
  }
  std::vector<std::string> RecordNames() override { return Check(), m_.RecordNames(); }

 private:
  // The flag is read before BeforeCall, so once it is non-zero the observer gets no further
  // BeforeCall; the thrown Stopped unwinds the updater up to RunToTheEnd's handler.
  void Check() const {
    if (stop_ != nullptr && *stop_ != 0) throw Stopped{};
    if (observer_ != nullptr) observer_->BeforeCall(m_);
  }

  sim::Machine& m_;
  const volatile std::sig_atomic_t* stop_;
  RunObserver* observer_;
};

}  // namespace

namespace {

// Refused and None both fall through to the final return, giving Refused.
Outcome OutcomeOf(UpdateOutcome said) {
  switch (said) {
    case UpdateOutcome::Written: return Outcome::Written;
    case UpdateOutcome::AlreadyProgrammed: return Outcome::AlreadyProgrammed;
    case UpdateOutcome::Failed: return Outcome::Failed;
    case UpdateOutcome::NotFound: return Outcome::NotFound;
    case UpdateOutcome::Refused:
    case UpdateOutcome::None: break;
  }
  return Outcome::Refused;
}

// Overwrites outcome, reason and first difference wholesale with the verdict's values.
void Take(RunOutcome& out, const Verdict& verdict) {
  out.outcome = OutcomeOf(verdict.outcome);
  out.reason = verdict.reason;
  out.first_difference = verdict.first_difference;
}

}  // namespace

void Classify(RunOutcome& out, const UpdateTrace& update, const Verdict& verdict) {
  // Cleared first so that paths which set neither field leave no stale reason or offset from an
  // earlier use of `out`.
  out.first_difference.reset();
  out.reason.clear();
  // A restart while the update was still running counts as the update having ended, like a
  // returned call. Example: the reset comes mid-update, so in_update is true and ended is Restart;
  // the verdict is taken.
  const bool update_ended = update.last_result.has_value() || (update.in_update && out.ended == Ended::Restart);
  if (update_ended || (update.calls == 0 && verdict.outcome != UpdateOutcome::None)) {
    // The update said how it went, or the main sequence declined before it.
    Take(out, verdict);
    return;
  }
  // Reached only when the update never ended and no verdict preceded it, so an exit here means
  // nothing was attempted.
  if (out.ended == Ended::Exit) {
    out.outcome = Outcome::Refused;  // returned without a word (no routines to run)
    return;
  }
  out.outcome = Outcome::Interrupted;
  switch (out.ended) {
    case Ended::PowerLoss: out.reason = "the power was lost"; break;
    case Ended::Interrupted: out.reason = "a signal stopped the program"; break;
    case Ended::Hang: out.reason = "virtual time passed the machine's limit"; break;
    default: out.reason = "the update did not end"; break;
  }
  // Example: a power loss with calls == 1 gives "the power was lost during the update"; a hang
  // with calls == 0 gives "virtual time passed the machine's limit before the update".
  out.reason += update.calls == 0 ? " before the update" : " during the update";
}

// One entry per adapter, in the machine's order; an adapter without a flash part keeps flash
// unset, contents empty and counters at their defaults.
std::vector<AdapterEnd> AdapterEnds(sim::Machine& machine) {
  std::vector<AdapterEnd> ends;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::DisplayAdapter& a = machine.adapter(i);
    AdapterEnd e;
    e.bus = a.config().bus;
    e.device = a.config().device;
    e.device_id = a.config().device_id;
    e.subsystem = a.config().subsystem;
    if (sim::FlashPart* part = a.flash()) {
      e.flash = std::string(part->spec().name);
      e.contents = part->array();
      e.counters = part->counters();
    }
    ends.push_back(std::move(e));
  }
  return ends;
}

namespace {

// What the run did with the update: its calls and result (UpdateTrace), and
// the key polls when it last returned.
struct UpdateWatch {
  UpdateTrace trace;
  // The machine's key-poll count when the update last returned; RunToTheEnd compares it with the
  // count at a hang to tell a prompt wait from a hang.
  std::uint64_t key_polls_at_return = 0;
};

// The observer told each phase: the listing, and the erase, program and
// verify steps as the update reports its progress.
void ObservePhases(RunState& rs, sim::Machine& machine, RunObserver* observer) {
  // The routine in place is copied into the lambda by value, so the replacement calls it rather
  // than itself.
  const ReportFn real_report = rs.flow.report;
  rs.flow.report = [&machine, observer, real_report](RunState& s) {
    observer->Phase(RunPhase::Listing, machine.clock().now());
    const std::uint16_t found = real_report(s);
    observer->Phase(RunPhase::Idle, machine.clock().now());
    return found;
  };
  // The progress counts are ignored; any phase other than Erase or Write is reported as Verify.
  rs.flow.progress = [&machine, observer](ProgressPhase phase, std::uint32_t, std::uint32_t) {
    const RunPhase p = phase == ProgressPhase::Erase   ? RunPhase::Erase
                       : phase == ProgressPhase::Write ? RunPhase::Program
                                                       : RunPhase::Verify;
    observer->Phase(p, machine.clock().now());
  };
}

// The update's calls and returns noted in `watch` (and the observer told of
// them): with the verdict the updater records, that says how the run went.
void WatchUpdate(RunState& rs, sim::Machine& machine, RunObserver* observer, UpdateWatch& watch) {
  // Copied by value, as in ObservePhases, so the wrapper calls the routine that was installed
  // before it.
  const UpdateFn real_update = rs.flow.update;
  rs.flow.update = [&machine, observer, &watch, real_update](RunState& s, const char* adapter, const char* image,
                                                             const char* reboot, int mode) {
    if (observer != nullptr) observer->Phase(RunPhase::Identification, machine.clock().now());
    ++watch.trace.calls;
    // Set, and the last result cleared, before the call: if the call unwinds by an exception, the
    // trace shows an unfinished update with no result, which Classify relies on.
    watch.trace.in_update = true;
    watch.trace.last_result.reset();
    const int r = real_update(s, adapter, image, reboot, mode);
    watch.trace.in_update = false;
    watch.trace.last_result = r;
    if (observer != nullptr) observer->Phase(RunPhase::Idle, machine.clock().now());
    watch.key_polls_at_return = machine.stats().key_polls;
    return r;
  };
}

// The updater's main sequence run on `args` until it returns, the machine
// restarts, hangs or loses its power, or a signal stops it: how it ended into `out`.
void RunToTheEnd(RunState& rs, sim::Machine& machine, const std::vector<std::string>& args,
                 const volatile std::sig_atomic_t* stop, RunObserver* observer, const UpdateWatch& watch,
                 RunOutcome& out) {
  // Built like a C main's argv: program name first, a terminating null that argc leaves out; the
  // pointers stay valid because `args` outlives the call.
  std::vector<const char*> argv = {"bbflash"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  try {
    machine.StartRun();
    if (observer != nullptr) observer->Phase(RunPhase::Scan, machine.clock().now());
    out.exit_status = flow::RunMainSequence(rs, static_cast<int>(argv.size() - 1), argv.data());
    out.ended = Ended::Exit;
  } catch (const sim::MachineReset&) {
    out.ended = Ended::Restart;
  } catch (const sim::MachineHung&) {
    // Polls of the key after the update returned: the run sat at the prompt.
    const bool at_prompt = watch.trace.last_result.has_value() && machine.stats().key_polls > watch.key_polls_at_return;
    out.ended = at_prompt ? Ended::WaitingForKey : Ended::Hang;
  } catch (const sim::PowerLost&) {
    out.ended = Ended::PowerLoss;
    // Each part (and serial controller) keeps what its operation had done.
    machine.LosePower();
  } catch (const Stopped&) {
    out.ended = Ended::Interrupted;
    // Stopped comes only from Check with a non-null, non-zero flag, so `stop` is valid here and
    // holds the number the handler stored.
    out.signal = static_cast<int>(*stop);
  }
}

// The parts bring their arrays up to the end time (a reset does not stop
// them; only a power loss does).
void SettleParts(sim::Machine& machine) {
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    if (sim::FlashPart* part = machine.adapter(i).flash()) part->Settle();
  }
}

// The adapter the update worked on (the first the updater chose), among the ends.
std::optional<std::size_t> UpdatedAdapter(const std::vector<AdapterEnd>& ends, const RunState& rs) {
  std::optional<std::size_t> target;
  const AdapterTable& found = rs.discovery.adapters;
  if (found.na == 0) return target;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    // The stored device value is shifted right by three before the comparison, so its low three
    // bits take no part; if several ends match, the last index wins.
    if (ends[i].bus == found.bn[0] && ends[i].device == (found.dn[0] >> 3)) target = i;
  }
  return target;
}

}  // namespace

RunOutcome RunOnMachine(sim::Machine& machine, const std::vector<std::string>& args,
                        std::span<const std::uint8_t> payload, Console& console,
                        const volatile std::sig_atomic_t* stop, const std::string& apply_record,
                        RunObserver* observer) {
  // The port and the routine wrappers must be in place before RunToTheEnd, and the wrappers must
  // come after UseRealRoutines, since they copy the routines it installs.
  WatchedPort port(machine, stop, observer);
  RunState rs(port, console);
  rs.payload = payload;
  rs.config_text = config::BuiltinConfigText();
  rs.records.forced_record = apply_record;
  flow::UseRealRoutines(rs);
  // Phases are wrapped only with an observer; the update is always wrapped because Classify needs
  // its trace.
  if (observer != nullptr) ObservePhases(rs, machine, observer);
  UpdateWatch update;
  WatchUpdate(rs, machine, observer, update);

  RunOutcome out;
  RunToTheEnd(rs, machine, args, stop, observer, update, out);
  console.Flush();
  out.virtual_time = machine.clock().now();
  // After a power loss the parts keep what LosePower left; otherwise Settle brings their arrays to
  // the end time before AdapterEnds copies them.
  if (out.ended != Ended::PowerLoss) SettleParts(machine);
  out.adapters = AdapterEnds(machine);
  out.target = UpdatedAdapter(out.adapters, rs);
  if (observer != nullptr) observer->Ended(machine, out.virtual_time);
  // Run last, after the adapters and target are set; it changes only outcome, reason and
  // first_difference.
  Classify(out, update.trace, rs.flow.verdict);
  return out;
}

// Example: interrupted by signal 2 gives 130; an exit with no recorded status gives 0.
int ExitStatusOf(const RunOutcome& outcome) {
  switch (outcome.ended) {
    case Ended::Exit: return outcome.exit_status.value_or(0);
    case Ended::Restart: return 0;
    case Ended::Hang:
    case Ended::PowerLoss:
    case Ended::WaitingForKey: return HangStatus;
    case Ended::Interrupted: return 128 + outcome.signal;
  }
  return HangStatus;
}

int StrictExitStatusOf(const RunOutcome& outcome) {
  // A signal decides the status whatever the outcome; otherwise the first table row with the
  // outcome wins, and an outcome missing from the table gives HangStatus. Example: Failed gives 4.
  if (outcome.ended == Ended::Interrupted) return 128 + outcome.signal;
  for (const StrictExitRow& row : StrictExitTable) {
    if (row.outcome == outcome.outcome) return row.status;
  }
  return HangStatus;
}

namespace {

// "0x0501": upper-case digits, at least `digits` of them, as the updater prints IDs.
// The library's compact form with a blank after each separator outside the
// strings: `{"a": 1, "b": [2, 3]}`, one line.
std::string WithBlanks(const std::string& compact) {
  std::string j;
  // A quarter more is reserved as room for the inserted blanks; the string still grows if more are
  // needed.
  j.reserve(compact.size() + compact.size() / 4);
  bool in_string = false;
  bool escaped = false;
  // Tracks whether the walk is inside a string so that separators there get no blank, and a
  // backslash so that an escaped quote does not end the string. Example: {"a":"x,y","b":[1,2]}
  // becomes {"a": "x,y", "b": [1, 2]}.
  for (const char c : compact) {
    j += c;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      j += ' ';
    }
  }
  return j;
}

}  // namespace

std::string ResultJson(const RunOutcome& o) {
  using Json = nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the fields appear in the order set here.
  Json j;
  j["ended"] = EndedName(o.ended);
  // Null unless the updater returned and left a status.
  j["exit_status"] = o.exit_status ? Json(*o.exit_status) : Json(nullptr);
  j["outcome"] = OutcomeName(o.outcome);
  j["reason"] = o.reason;
  if (!o.cause.empty()) {
    j["cause"] = o.cause;
    j["cause_text"] = o.cause_text;
  }
  j["first_difference"] = o.first_difference ? Json(common::HexNumber(*o.first_difference, 0)) : Json(nullptr);
  // Integer division: any fraction of a millisecond is dropped.
  j["virtual_ms"] = o.virtual_time / sim::Ms;
  Json adapters = Json::array();
  for (const AdapterEnd& a : o.adapters) {
    Json e;
    e["bus"] = a.bus;
    e["device"] = a.device;
    e["device_id"] = common::HexNumber(a.device_id, 4);
    e["flash"] = a.flash ? Json(*a.flash) : Json(nullptr);
    // The hash is taken only when a part is fitted; a fitted part with an empty array still gets
    // one.
    e["flash_sha256"] = a.flash ? Json(common::Sha256Hex(a.contents)) : Json(nullptr);
    e["pages_programmed"] = a.counters.pages_programmed;
    e["bytes_programmed"] = a.counters.bytes_programmed;
    e["erases"] = a.counters.erases;
    e["commands_ignored"] = a.counters.commands_ignored;
    adapters.push_back(std::move(e));
  }
  j["adapters"] = std::move(adapters);
  // Text that is not UTF-8 (whatever a flash part held) gets U+FFFD in place
  // of each bad byte: the document is always valid.
  return WithBlanks(j.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
}

std::string EndLine(const RunOutcome& o, std::optional<int> status) {
  char time[64];
  // Whole milliseconds, then the rest of the last millisecond in sim::Us units, padded to three
  // digits.
  std::snprintf(time, sizeof time, "%" PRIu64 ".%03" PRIu64 " ms", o.virtual_time / sim::Ms,
                (o.virtual_time % sim::Ms) / sim::Us);
  const int natural = ExitStatusOf(o);
  // `natural` is what ExitStatusOf gives; an exit or restart names the status only when `exits`
  // differs from it, while the other endings always name it.
  const int exits = status.value_or(natural);
  const std::string in_parens = " (exit status " + std::to_string(exits) + ")";
  std::string s = "bbflash-sim: ";
  switch (o.ended) {
    case Ended::Exit:
      // The updater's own status, which can differ from `exits` when a caller passes another
      // status.
      s += "the updater exited with status " + std::to_string(o.exit_status.value_or(0));
      if (exits != natural) s += in_parens;
      break;
    case Ended::Restart:
      s += "the machine restarted";
      if (exits != natural) s += in_parens;
      break;
    case Ended::Hang: s += "hang: virtual time passed the machine's limit" + in_parens; break;
    case Ended::PowerLoss: s += "power loss" + in_parens; break;
    case Ended::WaitingForKey:
      s += "waiting for a key at the updater's prompt when virtual time passed the machine's limit" + in_parens;
      break;
    case Ended::Interrupted:
      s += "interrupted by signal " + std::to_string(o.signal) + in_parens;
      break;
  }
  s += " after ";
  s += time;
  s += " of virtual time";
  return s;
}

}  // namespace bbflash::simrun
