#pragma once
// A Linux platform on a fake root, with what it told the user.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linux/fake_root.h"
#include "platform/linux/linux_port.h"

namespace bbflash::linuxtest {

struct Rig {
  FakeRoot root;
  RecordingOs os{root.path()};
  std::vector<std::string> told;
  std::unique_ptr<linuxport::LinuxPort> port;

  linuxport::LinuxPort& Start(linuxport::Mode mode, common::TraceSink* trace = nullptr, bool reboot = false) {
    linuxport::PortOptions o;
    o.mode = mode;
    o.trace = trace;
    o.reboot = reboot;
    o.tell = [this](std::string_view line) { told.emplace_back(line); };
    port = std::make_unique<linuxport::LinuxPort>(os, o);
    port->Start();
    return *port;
  }
  // The last thing told, or "" when nothing was.
  [[nodiscard]] std::string Last() const { return told.empty() ? std::string() : told.back(); }
};

inline constexpr std::uint8_t Dev0 = 0x00;  // device 0, function 0

}  // namespace bbflash::linuxtest
