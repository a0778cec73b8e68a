#pragma once
// How a run is expected to end, as an expected.toml states it, and the check
// of a run against it. The scenario tests and `bbflash-sim --expect` use the
// same code, so a vendor's suite of board files is checked exactly as ours is.
//
//   ended = "exit" | "restart" | "hang" | "power-loss" | "waiting-for-key" | "interrupted"
//   exit_status = N              (only with "exit")
//   outcome = "written" | "already-programmed" | "failed" | "refused" | "not-found" | "interrupted"
//   [adapter.0]                  optional, per adapter index in the machine file:
//   flash_sha256 = "..."         the part's array at the end
//   pages_programmed, bytes_programmed, erases, commands_ignored
//   payload_padded_to = N        the array's first N bytes are the image the run
//                                wrote followed by 0xFF
//   unchanged = [[start, end]]   these ranges [start, end) of the array hold what
//                                they held when the run started

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "bbflash-sim/runner.h"

namespace bbflash::simrun {

using Bytes = std::vector<std::uint8_t>;

// The expectations of `path`, or what is wrong with the file (unreadable, not
// TOML, an unknown key, a value of the wrong type): one text per mistake.
struct Expectations {
  toml::table table;
  std::vector<std::string> problems;
};
[[nodiscard]] Expectations LoadExpectations(const std::filesystem::path& path);
[[nodiscard]] std::vector<std::string> ExpectationProblems(const toml::table& expected);

// The mistakes only the machine shows (an adapter it does not have, a range
// or a length past the part), each as "FILE:LINE: text"; `part_sizes` has each
// adapter's part size (0 without a part).
[[nodiscard]] std::vector<std::string> ExpectationsOutsideMachine(const Expectations& expected,
                                                                  const std::filesystem::path& path,
                                                                  const std::vector<std::size_t>& part_sizes);

// Every way `run` differs from `expected`; empty when it ended as expected.
// `before` holds each adapter's array at the start of the run; `payload` is the
// image the run wrote.
[[nodiscard]] std::vector<std::string> CheckExpectations(const toml::table& expected, const RunOutcome& run,
                                                         const std::vector<Bytes>& before,
                                                         std::span<const std::uint8_t> payload);

// Empty when after[start, end) equals before[start, end); otherwise what differs.
[[nodiscard]] std::string UnchangedMismatch(const Bytes& before, const Bytes& after, std::size_t start, std::size_t end);
// Empty when after[0, n) is the payload followed by 0xFF; otherwise the first difference.
[[nodiscard]] std::string PaddedPayloadMismatch(std::span<const std::uint8_t> payload, const Bytes& after, std::size_t n);

}  // namespace bbflash::simrun
