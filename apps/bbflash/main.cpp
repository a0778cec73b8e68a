// bbflash: the video-BIOS updater on a live Linux system. See bbflash --help
// and the man page (man/bbflash.8).

#include <cstdio>

#include "bbflash/app.h"
#include "bbflash/options.h"
#include "common/std_descriptors.h"
#include "platform/linux/os.h"
#if BBFLASH_WITH_LOGIND
#include "platform/linux/logind/logind_inhibitor.h"
#endif

namespace {

// The system as it is, with logind's inhibitor lock where the build has it.
class SystemOs final : public bbflash::linuxport::RealOs {
 public:
  SystemOs() : RealOs("/") {}
#if BBFLASH_WITH_LOGIND
  int InhibitSleep(const std::string& who, const std::string& why_lock, std::string* why) override {
    return bbflash::linuxport::TakeLogindInhibitor(who, why_lock, why);
  }
#endif
};

}  // namespace

int main(int argc, char** argv) {
  using namespace bbflash::linuxapp;
  // Before anything is opened: a closed standard descriptor would otherwise be
  // the adapter's configuration file, and the banner would be written into it.
  if (!bbflash::common::OpenClosedStandardDescriptors()) return RefusedStatus;
  AppOptions options;
  if (auto status = ParseArguments(argc, argv, options, stdout, stderr)) return *status;
  SystemOs os;
  return RunBbflash(options, os, stdout, stderr);
}
