// bbflash: the video-BIOS updater on a live Linux system. See bbflash --help
// and the man page (man/bbflash.8).

#include <cstdio>

#include "bbflash/app.h"
#include "bbflash/options.h"
#include "common/std_descriptors.h"
#include "platform/linux/os.h"

int main(int argc, char** argv) {
  using namespace bbflash::linuxapp;
  // Before anything is opened: a closed standard descriptor would otherwise be
  // the adapter's configuration file, and the banner would be written into it.
  if (!bbflash::common::OpenClosedStandardDescriptors()) return RefusedStatus;
  AppOptions options;
  if (auto status = ParseArguments(argc, argv, options, stdout, stderr)) return *status;
  bbflash::linuxport::RealOs os("/");
  return RunBbflash(options, os, stdout, stderr);
}
