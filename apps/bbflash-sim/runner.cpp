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
  }
  return "exit";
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
                        std::span<const std::uint8_t> payload, Console& console) {
  RunState rs(machine, console);
  rs.payload = payload;
  rs.config_text = config::BuiltinConfigText();
  flow::UseRealRoutines(rs);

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
    out.ended = Ended::Hang;
  } catch (const sim::PowerLost&) {
    out.ended = Ended::PowerLoss;
    // Each part (and serial controller) keeps what its operation had done.
    for (std::size_t i = 0; i < machine.adapter_count(); ++i) machine.adapter(i).LosePower();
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
  return out;
}

int ExitStatusOf(const RunOutcome& outcome) {
  switch (outcome.ended) {
    case Ended::Exit: return outcome.exit_status.value_or(0);
    case Ended::Restart: return 0;
    case Ended::Hang:
    case Ended::PowerLoss: return HangStatus;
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

}  // namespace

std::string ResultJson(const RunOutcome& o) {
  std::string j = "{\"ended\": \"";
  j += EndedName(o.ended);
  j += "\", \"exit_status\": ";
  j += o.exit_status ? std::to_string(*o.exit_status) : "null";
  j += ", \"virtual_ms\": " + std::to_string(o.virtual_time / sim::Ms);
  j += ", \"adapters\": [";
  for (std::size_t i = 0; i < o.adapters.size(); ++i) {
    const AdapterEnd& a = o.adapters[i];
    if (i != 0) j += ", ";
    j += "{\"bus\": " + std::to_string(a.bus) + ", \"device\": " + std::to_string(a.device) +
         ", \"device_id\": " + std::to_string(a.device_id);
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

std::string EndLine(const RunOutcome& o) {
  char time[64];
  std::snprintf(time, sizeof time, "%" PRIu64 ".%03" PRIu64 " ms", o.virtual_time / sim::Ms,
                (o.virtual_time % sim::Ms) / sim::Us);
  std::string s = "bbflash-sim: ";
  switch (o.ended) {
    case Ended::Exit: s += "the updater exited with status " + std::to_string(o.exit_status.value_or(0)); break;
    case Ended::Restart: s += "the machine restarted"; break;
    case Ended::Hang: s += "hang: virtual time passed the machine's limit (exit status 3)"; break;
    case Ended::PowerLoss: s += "power loss (exit status 3)"; break;
  }
  s += " after ";
  s += time;
  s += " of virtual time";
  return s;
}

}  // namespace bbflash::simrun
