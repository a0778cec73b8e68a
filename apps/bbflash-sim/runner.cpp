#include "bbflash-sim/runner.h"

#include <cinttypes>
#include <cstdio>

#include "config/builtin_config.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "sim/display_adapter.h"
#include "sim/sha256.h"

namespace bbflash::simrun {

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
  WatchedPort(sim::Machine& m, const volatile std::sig_atomic_t* stop) : m_(m), stop_(stop) {}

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
  void WaitMs(std::uint32_t ms) override {
    Check();
    m_.WaitMs(ms);
  }
  std::uint32_t ClockMs() override { return Check(), m_.ClockMs(); }
  bool KeyWaiting() override { return Check(), m_.KeyWaiting(); }
  void Restart() override {
    Check();
    m_.Restart();
  }
  bool WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) override {
    return Check(), m_.WriteRecord(name, bytes);
  }
  bool ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) override {
    return Check(), m_.ReadRecord(name, bytes);
  }
  bool RemoveRecord(const std::string& name) override { return Check(), m_.RemoveRecord(name); }
  std::vector<std::string> RecordNames() override { return Check(), m_.RecordNames(); }

 private:
  void Check() const {
    if (stop_ != nullptr && *stop_ != 0) throw Stopped{};
  }

  sim::Machine& m_;
  const volatile std::sig_atomic_t* stop_;
};

// Everything the updater prints goes on to the real console and is kept.
class KeepingConsole final : public Console {
 public:
  explicit KeepingConsole(Console& to) : to_(to) {}
  void Write(std::string_view text) override {
    text_.append(text);
    to_.Write(text);
  }
  void Flush() override { to_.Flush(); }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  Console& to_;
  std::string text_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\a' && c != '\r') {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  while (!lines.empty()) {
    std::string& l = lines.back();
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (!l.empty()) break;
    lines.pop_back();
  }
  return lines;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The updater's lines that say how an update went, and what each means.
struct Verdict {
  std::string_view start;  // the line begins with this
  Outcome outcome;
};
constexpr Verdict UpdateVerdicts[] = {
    {"Rom already programmed.", Outcome::AlreadyProgrammed},
    {"Write Error ", Outcome::Failed},
    {"Verify Error: ", Outcome::Failed},
    {"Flash ROM is unlocked.", Outcome::Failed},
    {"Error: ", Outcome::Failed},
    {"Adapter ", Outcome::NotFound},  // "Adapter %d not found."
    {"Serial flash not detected", Outcome::NotFound},
    {"QV20 Parallel ROM: ", Outcome::Refused},
};
// The main sequence's refusals, before any update.
constexpr std::string_view Refusals[] = {
    "Please reboot to DOS and run again.",
    "Memory allocation error",
    "Your graphic board does not need to be reflashed by this utility.",
    "No ASIC is defined in mirelond.cfg",
    "No ROM is defined in mirelond.cfg",
};

std::optional<std::uint32_t> VerifiedCount(const std::string& line) {
  unsigned long verified = 0;
  unsigned long length = 0;
  if (std::sscanf(line.c_str(), "Verify Error: %lu of %lu bytes verified", &verified, &length) != 2) return std::nullopt;
  return static_cast<std::uint32_t>(verified);  // the count of leading bytes that matched
}

}  // namespace

void Classify(RunOutcome& out, const UpdateTrace& update, const std::string& whole_text) {
  out.first_difference.reset();
  const std::vector<std::string> lines = Lines(update.text);
  const bool update_ended = update.last_result.has_value() || (update.in_update && out.ended == Ended::Restart);

  if (update.calls == 0 || !update_ended) {
    // Ended before any update: a refusal of the main sequence, or a run cut short.
    const std::vector<std::string> all = Lines(whole_text);
    for (const std::string& line : all) {
      for (const std::string_view r : Refusals) {
        if (line == r) {
          out.outcome = Outcome::Refused;
          out.reason = line;
          return;
        }
      }
    }
    if (out.ended == Ended::Exit) {
      out.outcome = Outcome::Refused;
      out.reason = all.empty() ? std::string() : all.back();
      return;
    }
    out.outcome = Outcome::Interrupted;
    switch (out.ended) {
      case Ended::PowerLoss: out.reason = "the power was lost"; break;
      case Ended::Interrupted: out.reason = "a signal stopped the program"; break;
      case Ended::Hang: out.reason = "virtual time passed the machine's limit"; break;
      default: out.reason = "the update did not end"; break;
    }
    out.reason += update.calls == 0 ? " before the update" : " during the update";
    return;
  }

  // The update ended: its last call's lines say how.
  for (const std::string& line : lines) {
    for (const Verdict& v : UpdateVerdicts) {
      if (!StartsWith(line, v.start)) continue;
      if (v.outcome == Outcome::NotFound && v.start == "Adapter " && line.find(" not found.") == std::string::npos) {
        continue;
      }
      out.outcome = v.outcome;
      out.reason = line;
      if (const auto verified = VerifiedCount(line)) out.first_difference = *verified;
      return;
    }
  }
  const int result = update.last_result.value_or(0);
  const std::string last = lines.empty() ? std::string() : lines.back();
  if (result == 0) {
    out.outcome = Outcome::Written;
    out.reason = last;  // the verified line
  } else if (result == 2) {
    out.outcome = Outcome::AlreadyProgrammed;
    out.reason = last;
  } else if (result == 3) {
    out.outcome = Outcome::NotFound;  // access could not be opened, five times
    out.reason = last;
  } else {
    out.outcome = Outcome::Refused;
    out.reason = last;
  }
}

std::vector<AdapterEnd> AdapterEnds(sim::Machine& machine) {
  std::vector<AdapterEnd> ends;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::DisplayAdapter& a = machine.adapter(i);
    AdapterEnd e;
    e.bus = a.config().bus;
    e.device = a.config().device;
    e.device_id = a.config().device_id;
    if (sim::FlashPart* part = a.flash()) {
      e.flash = std::string(part->spec().name);
      e.contents = part->array();
      e.counters = part->counters();
    }
    ends.push_back(std::move(e));
  }
  return ends;
}

RunOutcome RunOnMachine(sim::Machine& machine, const std::vector<std::string>& args,
                        std::span<const std::uint8_t> payload, Console& console,
                        const volatile std::sig_atomic_t* stop, const std::string& apply_record) {
  WatchedPort port(machine, stop);
  KeepingConsole kept(console);
  RunState rs(port, kept);
  rs.payload = payload;
  rs.config_text = config::BuiltinConfigText();
  rs.forced_record = apply_record;
  flow::UseRealRoutines(rs);

  // The update's result is the updater's own and goes no further than the
  // main sequence; keep it, and what the update printed, for the outcome.
  UpdateTrace update;
  std::uint64_t key_polls_at_return = 0;
  const UpdateFn real_update = rs.update;
  rs.update = [&](RunState& s, const char* adapter, const char* image, const char* reboot, int mode) {
    ++update.calls;
    update.in_update = true;
    update.last_result.reset();
    const std::size_t from = kept.text().size();
    struct Mark {  // the text printed by this call, however it ends
      UpdateTrace& u;
      const KeepingConsole& k;
      std::size_t from;
      ~Mark() { u.text = k.text().substr(from); }
    } mark{update, kept, from};
    const int r = real_update(s, adapter, image, reboot, mode);
    update.in_update = false;
    update.last_result = r;
    key_polls_at_return = machine.stats().key_polls;
    return r;
  };

  std::vector<const char*> argv = {"bbflash"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  RunOutcome out;
  try {
    machine.StartRun();
    out.exit_status = flow::RunMainSequence(rs, static_cast<int>(argv.size() - 1), argv.data());
    out.ended = Ended::Exit;
  } catch (const sim::MachineReset&) {
    out.ended = Ended::Restart;
  } catch (const sim::MachineHung&) {
    // Polls of the key after the update returned: the run sat at the prompt.
    const bool at_prompt = update.last_result.has_value() && machine.stats().key_polls > key_polls_at_return;
    out.ended = at_prompt ? Ended::WaitingForKey : Ended::Hang;
  } catch (const sim::PowerLost&) {
    out.ended = Ended::PowerLoss;
    // Each part (and serial controller) keeps what its operation had done.
    for (std::size_t i = 0; i < machine.adapter_count(); ++i) machine.adapter(i).LosePower();
  } catch (const Stopped&) {
    out.ended = Ended::Interrupted;
    out.signal = static_cast<int>(*stop);
  }
  console.Flush();
  out.virtual_time = machine.clock().now();
  if (out.ended != Ended::PowerLoss) {
    // The parts bring their arrays up to the end time (a reset does not stop
    // them; only a power loss does).
    for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
      if (sim::FlashPart* part = machine.adapter(i).flash()) part->Settle();
    }
  }
  out.adapters = AdapterEnds(machine);
  Classify(out, update, kept.text());
  return out;
}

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
  if (outcome.ended == Ended::Interrupted) return 128 + outcome.signal;
  for (const StrictExitRow& row : StrictExitTable) {
    if (row.outcome == outcome.outcome) return row.status;
  }
  return HangStatus;
}

namespace {

void AppendQuotedOrNull(std::string& j, const char* text) {
  if (text == nullptr) {
    j += "null";
    return;
  }
  j += '"';
  j += text;
  j += '"';
}

// "0x0501": upper-case digits, at least `digits` of them, as the updater prints IDs.
std::string Hex(std::uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, v);
  return text;
}

// A JSON string: the updater's lines are printable text, but escape anyway.
void AppendJsonString(std::string& j, std::string_view text) {
  j += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      j += '\\';
      j += c;
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      j += esc;
    } else {
      j += c;
    }
  }
  j += '"';
}

}  // namespace

std::string ResultJson(const RunOutcome& o) {
  std::string j = "{\"ended\": \"";
  j += EndedName(o.ended);
  j += "\", \"exit_status\": ";
  j += o.exit_status ? std::to_string(*o.exit_status) : "null";
  j += ", \"outcome\": \"";
  j += OutcomeName(o.outcome);
  j += "\", \"reason\": ";
  AppendJsonString(j, o.reason);
  j += ", \"first_difference\": ";
  if (o.first_difference) {
    AppendJsonString(j, Hex(*o.first_difference, 0));
  } else {
    j += "null";
  }
  j += ", \"virtual_ms\": " + std::to_string(o.virtual_time / sim::Ms);
  j += ", \"adapters\": [";
  for (std::size_t i = 0; i < o.adapters.size(); ++i) {
    const AdapterEnd& a = o.adapters[i];
    if (i != 0) j += ", ";
    j += "{\"bus\": " + std::to_string(a.bus) + ", \"device\": " + std::to_string(a.device) +
         ", \"device_id\": \"" + Hex(a.device_id, 4) + "\"";
    // Part names are catalogue names (letters, digits, blanks): no escaping needed.
    j += ", \"flash\": ";
    AppendQuotedOrNull(j, a.flash ? a.flash->c_str() : nullptr);
    j += ", \"flash_sha256\": ";
    AppendQuotedOrNull(j, a.flash ? sim::Sha256Hex(a.contents).c_str() : nullptr);
    j += ", \"pages_programmed\": " + std::to_string(a.counters.pages_programmed);
    j += ", \"bytes_programmed\": " + std::to_string(a.counters.bytes_programmed);
    j += ", \"erases\": " + std::to_string(a.counters.erases);
    j += ", \"commands_ignored\": " + std::to_string(a.counters.commands_ignored) + "}";
  }
  j += "]}\n";
  return j;
}

std::string EndLine(const RunOutcome& o, std::optional<int> status) {
  char time[64];
  std::snprintf(time, sizeof time, "%" PRIu64 ".%03" PRIu64 " ms", o.virtual_time / sim::Ms,
                (o.virtual_time % sim::Ms) / sim::Us);
  const int natural = ExitStatusOf(o);
  const int exits = status.value_or(natural);
  const std::string in_parens = " (exit status " + std::to_string(exits) + ")";
  std::string s = "bbflash-sim: ";
  switch (o.ended) {
    case Ended::Exit:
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
