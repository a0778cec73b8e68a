// bbflash: the video-BIOS updater on a live Linux system. See bbflash --help
// and the man page (bbflash.1).

#include <cstdio>

#include "bbflash/app.h"
#include "bbflash/options.h"
#include "platform/linux/os.h"

int main(int argc, char** argv) {
  using namespace bbflash::linuxapp;
  AppOptions options;
  if (auto status = ParseArguments(argc, argv, options, stdout, stderr)) return *status;
  bbflash::linuxport::RealOs os("/");
  return RunBbflash(options, os, stdout, stderr);
}
