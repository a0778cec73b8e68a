#include "bbflash/pc_twin.h"

#include "sim/board_twin.h"

namespace bbflash::linuxapp {

void WritePcTwin(linuxport::Os& os, const linuxport::BackupDir& dir, const std::string& stamp,
                 const std::vector<TakenBackup>& taken, const Tell& tell) {
  std::vector<sim::PcBoard> boards;
  for (const TakenBackup& t : taken) {
    // A board without a twin of its own has none in the PC's either.
    if (!t.found || t.path.size() < 4) return;
    const std::string stem = t.path.substr(t.path.rfind('/') + 1, t.path.size() - t.path.rfind('/') - 5);
    boards.push_back({*t.found, stem + "-part.bin"});
  }
  if (boards.empty()) return;
  std::string why;
  // Backups are taken by runs without --reboot: the restart comes back.
  const auto machine = sim::MakePcMachine(boards, true, &why);
  if (!machine) {
    tell("bbflash: the PC has no twin: " + why + ".");
    return;
  }
  std::string path;
  if (auto e = linuxport::WriteMachineFile(os, dir, "bbflash-pc-" + stamp, *machine, &path)) {
    tell("bbflash: the PC's twin could not be written: " + *e);
    return;
  }
  tell("bbflash: the PC's twin, every adapter backed up, to rehearse the update on with bbflash-sim --machine: " +
       path + ".");
}

}  // namespace bbflash::linuxapp
