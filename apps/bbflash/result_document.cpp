/*
 * Turns a RunRecord into the --result JSON and writes it. Keys come out in the order they are set
 * (ordered_json), and every absent optional becomes a JSON null rather than a missing key. The
 * file's path is split into a directory and a name for the atomic write, which replaces any file
 * of that name with mode 0644.
 */
#include "bbflash/result_document.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "platform/linux/os_file_calls.h"
#include "common/text.h"

namespace bbflash::linuxapp {
namespace {

using Json = nlohmann::ordered_json;

// An empty optional gives null, so the key is still present; a set one gives its value.
template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string ResultDocument(const RunRecord& run) {
  Json j;
  j["ended"] = "exit";
  j["exit_status"] = OrNull(run.exit_status);
  j["outcome"] = run.outcome;
  j["reason"] = run.reason;
  // The offset is written as hex text (HexNumber with width 0), not as a JSON number.
  j["first_difference"] = run.first_difference ? Json(common::HexNumber(*run.first_difference, 0)) : Json(nullptr);
  j["elapsed_ms"] = run.elapsed_ms;
  j["image"] = {{"file", OrNull(run.image_file)}, {"sha256", run.image_sha256.empty() ? Json(nullptr) : Json(run.image_sha256)}};
  Json adapters = Json::array();
  for (const AdapterRun& a : run.adapters) {
    Json e;
    e["bus"] = a.bus;
    // The device number is the top five bits of devfn; the low three bits are the function. For
    // example, devfn 0x0A gives device 1.
    e["device"] = a.devfn >> 3;
    e["device_id"] = common::HexNumber(a.device_id, 4);
    e["flash"] = OrNull(a.part);
    e["flash_sha256"] = OrNull(a.sha256_after);
    e["flash_sha256_before"] = OrNull(a.sha256_before);
    e["slot"] = a.slot;
    e["backup"] = OrNull(a.backup);
    adapters.push_back(std::move(e));
  }
  j["adapters"] = std::move(adapters);
  // Text read from a part or a path that is not UTF-8 gets U+FFFD: the
  // document is always valid.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<std::string> WriteResultFile(linuxport::Os& os, const std::string& path, const RunRecord& run) {
  const std::size_t slash = path.find_last_of('/');
  common::AtomicWrite w;
  // The directory and name come from the last slash. "out.json" gives "." and "out.json";
  // "/r.json" gives "/" and "r.json"; "a/b/r.json" gives "a/b" and "r.json".
  w.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  w.name = slash == std::string::npos ? path : path.substr(slash + 1);
  w.replace = true;
  w.mode = 0644;
  linuxport::OsFileCalls calls(os);
  // A value back from WriteFileAtomically is a failure, described in the returned sentence; no
  // value means the file is in place.
  if (auto f = common::WriteFileAtomically(calls, w, ResultDocument(run))) {
    return "--result " + path + " " + common::Describe(*f);
  }
  return std::nullopt;
}

}  // namespace bbflash::linuxapp
