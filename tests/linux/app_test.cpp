// bbflash as a whole: its command line; the listing, read only through the
// seam; an update run on a fake adapter; and the listing on this machine's own
// PCI bus, which must end cleanly and open nothing for writing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "bbflash/app.h"
#include "bbflash/options.h"
#include "bbflash/trace_file.h"
#include "platform/linux/instance_lock.h"
#include "common/sha256.h"
#include "common/std_descriptors.h"
#include "image/payload.h"
#include "linux/rig.h"
#include "platform/linux/logind/logind_inhibitor.h"

namespace bbflash::linuxtest {
namespace {

using linuxapp::AppOptions;

// A FILE* whose text can be read back.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  [[nodiscard]] std::FILE* file() const { return file_; }
  [[nodiscard]] std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* file_;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Parsed {
  std::optional<int> status;
  AppOptions options;
  std::string out, err;
};

Parsed Parse(const std::vector<const char*>& args) {
  std::array<const char*, 16> argv{"bbflash"};
  std::size_t argc = 1;
  for (const char* a : args) argv.at(argc++) = a;
  Parsed p;
  Capture out, err;
  p.status = linuxapp::ParseArguments(static_cast<int>(argc), argv.data(), p.options, out.file(), err.file());
  p.out = out.text();
  p.err = err.text();
  return p;
}

TEST(BbflashCommandLine, OptionsAndTheUpdatersOwnArgument) {
  struct Case {
    std::vector<const char*> args;
    AppOptions want;
  };
  const auto with = [](auto&& set) {
    AppOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {{}, AppOptions{}},
      {{"--backup-dir", "/media/stick", "-f", "--reboot", "--trace", "t.txt"}, with([](AppOptions& o) {
         o.backup_dir = "/media/stick";
         o.force = true;
         o.reboot = true;
         o.trace = "t.txt";
       })},
      {{"--backup-dir=/x", "--trace=a=b"}, with([](AppOptions& o) {
         o.backup_dir = "/x";
         o.trace = "a=b";
       })},
      // "--" ends the options: the updater's own -f is still taken after it.
      {{"--reboot", "--", "-f"}, with([](AppOptions& o) {
         o.reboot = true;
         o.force = true;
       })},
      {{"--list", "--trace", "-f"}, with([](AppOptions& o) {  // a value may look like an option
         o.list = true;
         o.trace = "-f";
       })},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(p.status, std::nullopt) << what << ": " << p.err;
    EXPECT_EQ(p.options.list, c.want.list) << what;
    EXPECT_EQ(p.options.reboot, c.want.reboot) << what;
    EXPECT_EQ(p.options.force, c.want.force) << what;
    EXPECT_EQ(p.options.backup_dir, c.want.backup_dir) << what;
    EXPECT_EQ(p.options.trace, c.want.trace) << what;
    EXPECT_EQ(p.err, "") << what;
  }

  EXPECT_EQ(Parse({"--help"}).out, linuxapp::HelpText());
  EXPECT_EQ(Parse({"-h"}).status, 0);
  // --help wins over what else is given, but not over a usage error.
  EXPECT_EQ(Parse({"-f", "--help"}).out, linuxapp::HelpText());
  EXPECT_EQ(Parse({"--help", "-x"}).status, 2);
}

// --version names the carried image as bbflash-sim --version does.
TEST(BbflashCommandLine, VersionNamesTheCarriedImage) {
  const Parsed p = Parse({"--version"});
  EXPECT_EQ(p.status, 0);
  const std::span<const std::uint8_t> carried = image::PayloadImage();
  EXPECT_EQ(p.out, std::string("bbflash ") + BBFLASH_PROJECT_VERSION +
                       "\ncarried image:\npart number: 907-0501-0210\ndevice ID: 0x0501\n"
                       "declared length: " + std::to_string(std::size_t{carried[2]} * 512) + " bytes\nSHA-256: " +
                       common::Sha256Hex(carried) + "\n");
}

// A word that is no option of bbflash's (a typo, a short form, an operand) is a
// usage error: one line with the program's name, status 2, and no update.
TEST(BbflashCommandLine, UsageErrorsEndWithStatusTwoOnOneLine) {
  struct Case {
    std::vector<const char*> args;
    const char* err;
  };
  const Case cases[] = {
      {{"--lsit"}, "unknown option --lsit"},
      {{"-list"}, "unknown option -l in -list"},
      {{"-V"}, "unknown option -V"},
      {{"-F"}, "unknown option -F"},
      {{"-fx"}, "unknown option -x in -fx"},
      {{"foo"}, "unexpected argument foo (the updater takes only -f)"},
      {{"-f", "foo"}, "unexpected argument foo (the updater takes only -f)"},
      {{"--", "foo"}, "unexpected argument foo (the updater takes only -f)"},
      {{"--", "--list"}, "unexpected argument --list (the updater takes only -f)"},
      {{"--li"}, "unknown option --li (did you mean --list?)"},
      {{"--list=yes"}, "--list takes no value"},
      {{"--backup-dir"}, "--backup-dir needs a value"},
      {{"--backup-dir="}, "--backup-dir needs a value"},
      {{"--trace", "a", "--trace", "b"}, "--trace given twice"},
      {{"--list", "--reboot"}, "--list reads only: it takes no --reboot"},
      {{"--list", "--yes"}, "--list reads only: it takes no --yes"},
      {{"--list", "-f"}, "--list reads only: it takes no -f"},
      {{"--list", "--", "-f"}, "--list reads only: it takes no -f"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, 2) << c.args.front();
    EXPECT_EQ(p.err, std::string("bbflash: ") + c.err + "; see bbflash --help\n");
    EXPECT_EQ(p.out, "");
  }
}

// The adapter of the backup tests: FamilyA, parallel ROM at BAR 0's address after relocation.
void AddFamilyA(Rig& rig, const std::vector<std::uint8_t>& rom) {
  rig.root.Add(Fn(1));
  rig.root.WriteBytes("/sys/bus/pci/devices/0000:01:00.0/resource2", 0xE4, {0x00, 0x04, 0x40, 0x00});
  rig.root.WriteBytes("/sys/bus/pci/devices/0000:01:00.0/resource0", 0, rom);
  rig.root.Write("/sys/bus/pci/devices/0000:01:00.0/boot_vga", "1\n");
  rig.root.Add(OtherFn(0));
}

std::vector<std::uint8_t> OldRom() {
  std::vector<std::uint8_t> v(0x20000, 0xFF);
  for (std::size_t i = 0; i < 0x8000; ++i) v[i] = static_cast<std::uint8_t>(i * 13);
  v[0] = 0x55;
  v[1] = 0xAA;
  return v;
}

TEST(BbflashList, ListsTheAdaptersAndOpensNothingForWriting) {
  Rig rig;
  AddFamilyA(rig, OldRom());
  AppOptions o;
  o.list = true;
  Capture out, err;
  EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 0);
  EXPECT_EQ(out.text(),
            "bbflash --list: read only; no command was sent to any flash part.\n"
            "\n"
            "Adapter found : \n"
            "   0*   01 00 0501 FamilyA           -      - -                 -    -  -\n"
            "\n"
            "Note: * - Active/boot-up device.\n"
            "\n"
            "0000:01:00.0  subsystem 0x00014244  boot_vga 1\n"
            "  BAR0 0xd0000000-0xd0ffffff mem\n"
            "  BAR1 0xc000-0xc0ff io\n"
            "  BAR2 0xe0000000-0xe001ffff mem\n"
            "  in use: no driver or frame buffer uses it\n"
            "\n"
            "Update on this system: possible.\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(rig.os.OpenedForWriting());
  EXPECT_FALSE(rig.os.MappedWritable());
  EXPECT_EQ(rig.os.WritesTo(""), 0);
  EXPECT_EQ(rig.os.flocks, 0);
  EXPECT_EQ(rig.os.mkdirs + rig.os.unlinks + static_cast<int>(rig.os.renames.size() + rig.os.fsyncs.size()), 0);
}

TEST(BbflashUpdate, ARefusedPreflightTouchesNothingAndEndsWithStatusTwo) {
  Rig rig;
  AddFamilyA(rig, OldRom());
  rig.os.uid = 1000;
  Capture out, err;
  AppOptions o;
  o.yes = true;
  EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 2);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "bbflash: must run as root to reach the adapter: start it with sudo or from a root shell.\n");
  EXPECT_EQ(rig.os.WritesTo(""), 0);
  EXPECT_EQ(rig.os.mmaps.size(), 0u);
}

TEST(BbflashUpdate, TheBackupIsTakenBeforeTheFirstWriteAndTheAdapterIsPutBackAtTheEnd) {
  // The fake ROM is plain memory, no flash part: the backup's identification
  // takes its command cycles as data and no part's algorithm puts them back,
  // so the part counts as not identified and is not written: status 1 with
  // the way back (the ROM against its backup, the commands). With --reboot or
  // without, the PC is not restarted. (The failed write itself, with its
  // recovery lines, runs on the simulated PC: tests/linux_twin.)
  for (const bool reboot : {false, true}) {
    SCOPED_TRACE(reboot ? "--reboot" : "no --reboot");
    Rig rig;
    const auto rom = OldRom();
    AddFamilyA(rig, rom);
    rig.os.fs_type = 0xEF53;
    const auto config_before = rig.root.Config(Fn(1));
    AppOptions o;
    o.trace = rig.root.At("/trace.txt");
    o.reboot = reboot;
    o.force = true;
    o.yes = true;
    Capture out, err;
    const int status = linuxapp::RunBbflash(o, rig.os, out.file(), err.file());
    const std::string printed = out.text();
    const std::string told = err.text();
    if (std::getenv("BBFLASH_SHOW") != nullptr) std::printf("[stdout]\n%s[stderr]\n%s", printed.c_str(), told.c_str());
    // The updater never ran: the part it would write is not known.
    EXPECT_EQ(printed, "");
    // The backup holds the ROM as it was before any identification command wrote to it.
    const std::string path = "/var/lib/bbflash/bbflash-0000-01-00.0-20261212-210509.rom";
    const std::string saved = FileText(rig.root.At(path));
    const std::vector<std::uint8_t> backup(saved.begin(), saved.end());
    EXPECT_EQ(backup, rom);
    EXPECT_NE(told.find("is backed up in " + path + "."), std::string::npos) << told;
    EXPECT_NE(told.find("bbflash: the part of the adapter at 0000:01:00.0 could not be identified (identifying its "
                        "part changed 4 bytes that could not be put back), so it is not written.\n"
                        "bbflash: the update did not succeed. Do not restart or switch off this computer yet"),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("bbflash: the flash ROM of the adapter at 0000:01:00.0 now differs from its backup in 4 of "),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("bbflash: to put the backup back:  bbflash --restore " + path + "\n"), std::string::npos) << told;
    EXPECT_NE(told.find("bbflash: to try the update again: bbflash -f\n"), std::string::npos) << told;
    EXPECT_EQ(rig.root.Config(Fn(1)), config_before);
    EXPECT_EQ(rig.os.flocks, 1);
    EXPECT_EQ(status, 1);
    for (const std::string& e : rig.os.events) {
      EXPECT_NE(e, "sync");
      EXPECT_NE(e, "reboot");
      EXPECT_EQ(e.find("systemctl"), std::string::npos) << e;
    }
    EXPECT_EQ(told.find("restart the computer now"), std::string::npos) << told;
    // No logind on a fake tree: one line, and the run goes on.
    EXPECT_NE(told.find("\nbbflash: sleep and shutdown cannot be held off during the write (logind is not running); "
                        "going on.\n"),
              std::string::npos)
        << told;
    // Real-time priority, if taken, was given back; locked memory too.
    int realtime = 0;
    for (const std::string& e : rig.os.events) realtime += e == "realtime on" ? 1 : e == "realtime off" ? -1 : 0;
    EXPECT_EQ(realtime, 0);
    EXPECT_EQ(rig.os.events.back(), "munlock");
    // The trace holds the run's accesses, the relocation among them, and how it ended.
    const std::string trace = FileText(*o.trace);
    EXPECT_NE(trace.find(" pci-write 01:00.0+0x10 4 0x80000000\n"), std::string::npos);
    EXPECT_NE(trace.find(" map 0xD0000000 0x20000 0xD0000000\n"), std::string::npos);
    EXPECT_TRUE(trace.ends_with(" end - - exit\n")) << trace.substr(trace.size() - std::min<std::size_t>(trace.size(), 80));
  }
}

// The adapter's driver_override says "none" from before the first
// configuration write to the end, and what it said before once the run is
// over; where it cannot be set, the run stops before anything is written.
TEST(BbflashUpdate, NoDriverMayBindWhileTheAdapterIsWritten) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<Call> fails;
    int err;
    std::string refusal;  // "" the run goes on
  };
  const std::string file = "/sys/bus/pci/devices/0000:01:00.0/driver_override";
  const std::string cannot = "bbflash: could not keep kernel drivers off the adapter at 0000:01:00.0 while it is written: " + file;
  const Case cases[] = {
      {"none set", "(null)\n", std::nullopt, 0, ""},
      {"a user's own", "vfio-pci\n", std::nullopt, 0, ""},
      {"not writable", "(null)\n", Call::Pwrite, EACCES, cannot + " cannot be written (Permission denied). Nothing was written.\n"},
      {"absent", "(null)\n", Call::Open, ENOENT, cannot + " cannot be opened (No such file or directory). Nothing was written.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    AddFamilyA(rig, OldRom());
    rig.os.fs_type = 0xEF53;
    rig.root.Write(file, c.before);
    if (c.fails) rig.os.Fail(*c.fails, "driver_override", c.err);
    const auto config_before = rig.root.Config(Fn(1));
    AppOptions o;
    o.force = true;
    o.yes = true;
    Capture out, err;
    const int status = linuxapp::RunBbflash(o, rig.os, out.file(), err.file());
    EXPECT_EQ(FileText(rig.root.At(file)), c.before);
    EXPECT_EQ(rig.root.Config(Fn(1)), config_before);
    std::ptrdiff_t first_override = -1, first_config = -1;
    for (std::size_t i = 0; i < rig.os.io.size(); ++i) {
      const IoCall& call = rig.os.io[i];
      if (!call.write) continue;
      if (first_override < 0 && call.path == file) first_override = static_cast<std::ptrdiff_t>(i);
      if (first_config < 0 && call.path.ends_with("/config")) first_config = static_cast<std::ptrdiff_t>(i);
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 1) << err.text();  // the fake ROM is no flash part (see above)
      ASSERT_GE(first_config, 0);
      EXPECT_TRUE(first_override >= 0 && first_override < first_config) << "a configuration write came first";
      EXPECT_EQ(rig.os.WritesTo(file), 2) << "none, then what it said before";
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_TRUE(err.text().ends_with(c.refusal)) << err.text();
      EXPECT_EQ(first_config, -1) << "a configuration write was made";
      EXPECT_EQ(out.text(), "");
      EXPECT_TRUE(rig.os.mmaps.empty());
    }
  }
}

// logind's inhibitor lock on the machine running the tests: granted (and
// released at once) where logind runs, else a reason; never a crash or a hang.
TEST(BbflashOnThisMachine, TheInhibitorLockIsTakenOrSaysWhyNot) {
  std::string why;
  const int fd = linuxport::TakeLogindInhibitor("bbflash-test", "a test of the inhibitor lock", &why);
  if (fd >= 0) {
    EXPECT_EQ(::close(fd), 0);
  } else {
    EXPECT_FALSE(why.empty());
  }
}

// The question before the first write: without a terminal and without --yes
// nothing is touched; on a terminal it names the adapter, and anything but yes
// writes nothing.
TEST(BbflashUpdate, TheQuestionBeforeTheFirstWrite) {
  {
    Rig rig;
    AddFamilyA(rig, OldRom());
    Capture out, err;
    EXPECT_EQ(linuxapp::RunBbflash(AppOptions{}, rig.os, out.file(), err.file()), 2);
    EXPECT_EQ(err.text(),
              "bbflash: standard input is not a terminal, so no one can answer the question before the first write: "
              "nothing was written (give --yes to write without asking).\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(rig.os.WritesTo(""), 0);
    EXPECT_EQ(rig.os.mmaps.size(), 0u);
  }
  // Asked once every ROM is read and before any command goes to the part: a
  // no (an answer, the end of the input, Ctrl-C) leaves the fake ROM, which
  // is plain memory and would keep the identification's command cycles, as
  // it was. A yes goes on to identify the part; this one cannot be (no part
  // answers), so it is not written: status 1 with the way back.
  struct Case {
    const char* name;
    const char* answer;
    bool interrupt;  // Ctrl-C while the question waits
    int status;
    std::string last;  // the run's last line
  };
  const Case cases[] = {
      {"no", "n\n", false, 2, "bbflash: not confirmed: nothing was written.\n"},
      {"the end of the input", "", false, 2, "bbflash: not confirmed: nothing was written.\n"},
      {"Ctrl-C", "", true, 2, "bbflash: not confirmed: nothing was written.\n"},
      {"yes", "yes\n", false, 1, "bbflash: restart the computer only once one of them has ended with status 0.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto rom = OldRom();
    AddFamilyA(rig, rom);
    rig.os.fs_type = 0xEF53;
    rig.os.stdin_tty = true;
    rig.os.poll_result = c.interrupt ? 0 : 1;  // Ctrl-C: no line ever comes
    Capture out, err, in;
    std::fputs(c.answer, in.file());
    std::rewind(in.file());
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (c.interrupt) {
      // Pending before the question, as a Ctrl-C typed while it waits (every
      // termination signal is held from the start of the run).
      ASSERT_EQ(::sigprocmask(SIG_BLOCK, &interrupt, nullptr), 0);
      ASSERT_EQ(::raise(SIGINT), 0);
    }
    const int status = linuxapp::RunBbflash(AppOptions{}, rig.os, out.file(), err.file(), in.file());
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_NE(sigismember(&pending, SIGINT), 1) << "Ctrl-C was left pending";
    ::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    const std::string told = err.text();
    EXPECT_NE(told.find("bbflash: about to write the video BIOS it carries into this adapter's flash ROM:\n"
                        "  adapter         0000:01:00.0 (bus 01, device 00)\n"
                        "  subsystem word  0x00014244\n"
                        "  flash part      identified once you answer yes, before anything is written (a part that "
                        "cannot be is not written)\n"
                        "  BIOS now        none found\n"
                        "  BIOS to write   907-0501-0210\n"
                        "  device ID       adapter 0x0501, image built for 0x0501\n"
                        "  image SHA-256   " + common::Sha256Hex(image::PayloadImage()) + "\n"
                        "  backup          into /var/lib/bbflash, before anything is written\n"
                        "Write it? [y/N] "),
              std::string::npos)
        << told;
    EXPECT_EQ(status, c.status) << told;
    EXPECT_TRUE(told.ends_with(c.last)) << told;
    EXPECT_EQ(out.text(), "") << "the updater ran";
    // Held off drivers from the reads on, given back whatever the answer.
    EXPECT_EQ(rig.os.WritesTo("/driver_override"), 2);
    EXPECT_EQ(FileText(rig.root.At("/sys/bus/pci/devices/0000:01:00.0/driver_override")), "(null)\n");
    const std::string now = FileText(rig.root.At("/sys/bus/pci/devices/0000:01:00.0/resource0"));
    if (c.status == 2) {
      EXPECT_EQ(now.compare(0, rom.size(), std::string(rom.begin(), rom.end())), 0) << "the part was sent commands";
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_empty(rig.root.At("/var/lib/bbflash"), ec) || ec)
          << "a backup was written before the answer";
    } else {
      EXPECT_NE(told.find("bbflash: the part of the adapter at 0000:01:00.0 could not be identified (identifying its "
                          "part changed 4 bytes that could not be put back), so it is not written.\n"),
                std::string::npos)
          << told;
      EXPECT_NE(told.find("bbflash: the update did not succeed. Do not restart"), std::string::npos) << told;
    }
  }
}

// --backup on the same fake ROM: identifying the part sends it command cycles,
// which plain memory keeps, so the backup changed the ROM it copied. That is a
// failure with the way back (the ROM against what was read, the --restore and
// --backup commands), status 1, never a plain success.
TEST(BbflashBackup, ABackupWhoseIdentificationChangedThePartEndsWithTheWayBack) {
  Rig rig;
  const auto rom = OldRom();
  AddFamilyA(rig, rom);
  rig.os.fs_type = 0xEF53;
  AppOptions o;
  o.backup = true;
  o.yes = true;
  Capture out, err;
  EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 1) << err.text();
  const std::string told = err.text();
  EXPECT_NE(told.find("bbflash: the backup did not succeed. Do not restart or switch off this computer yet"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("bbflash: the flash ROM of the adapter at 0000:01:00.0 now differs from its backup in 4 of "),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("bbflash: to put the backup back:  bbflash --restore /var/lib/bbflash/bbflash-0000-01-00.0-"),
            std::string::npos)
      << told;
  EXPECT_TRUE(told.ends_with("bbflash: to try the backup again: bbflash --backup\n"
                             "bbflash: restart the computer only once one of them has ended with status 0.\n"))
      << told;
  // What the backup holds is the ROM as it was before the commands.
  std::string backup_file;
  for (const auto& e : std::filesystem::directory_iterator(rig.root.At("/var/lib/bbflash"))) {
    if (e.path().extension() == ".rom") backup_file = e.path();
  }
  ASSERT_FALSE(backup_file.empty()) << told;
  EXPECT_EQ(FileText(backup_file), std::string(rom.begin(), rom.end()));
}

// The listing on the bus of the machine running the tests: read only, so it is
// safe anywhere; it ends with the listing (no adapter of the maker, or one)
// and the verdict on updates, and opens nothing for writing.
TEST(BbflashOnThisMachine, TheListingEndsCleanlyAndOpensNothingForWriting) {
  RecordingOs os("/");
  os.uid = ::geteuid();
  AppOptions o;
  o.list = true;
  Capture out, err;
  EXPECT_EQ(linuxapp::RunBbflash(o, os, out.file(), err.file()), 0);
  const std::string printed = out.text();
  EXPECT_TRUE(printed.find("Zarvo video adapter not found.\n") != std::string::npos ||
              printed.find("\nAdapter found : \n") != std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\nUpdate on this system: "), std::string::npos) << printed;
  EXPECT_FALSE(os.OpenedForWriting());
  EXPECT_FALSE(os.MappedWritable());
  EXPECT_EQ(os.WritesTo(""), 0);
  EXPECT_EQ(os.flocks + os.mkdirs + os.unlinks, 0);
  EXPECT_TRUE(os.renames.empty());
}

// --trace to anything but a regular file or a new name is refused before the
// preflight, in one line, with nothing opened or created; a link's target
// stays as it was.
TEST(BbflashUpdate, ATraceThatIsAFifoADeviceOrALinkIsRefusedBeforeThePreflight) {
  Rig rig;
  AddFamilyA(rig, OldRom());
  rig.root.Write("/target.txt", "precious\n");
  rig.root.Symlink(rig.root.At("/target.txt"), "/link.txt");
  rig.root.MakeDir("/a-dir");
  rig.root.Write("/a-dir/victim.txt", "precious too\n");
  rig.root.Symlink(rig.root.At("/a-dir"), "/link-dir");
  ASSERT_EQ(::mkfifo(rig.root.At("/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string problem;
  };
  const Case cases[] = {
      {rig.root.At("/fifo"), "is a FIFO"},
      {"/dev/null", "is a device"},
      {rig.root.At("/link.txt"), "is a symbolic link"},
      {rig.root.At("/a-dir"), "is a directory"},
      {rig.root.At("/link-dir/victim.txt"),
       "the directory " + rig.root.At("/link-dir") + " on its path is a symbolic link, which bbflash does not follow"},
      {rig.root.At("/no-such-dir/t.txt"), "cannot be created: no directory " + rig.root.At("/no-such-dir")},
  };
  for (const Case& c : cases) {
    AppOptions o;
    o.trace = c.path;
    Capture out, err;
    EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 2) << c.path;
    EXPECT_EQ(err.text(), "bbflash: --trace " + c.path + ": " + c.problem + ".\n");
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_TRUE(rig.os.opens.empty()) << rig.os.opens.front().path;  // not even the preflight's
  EXPECT_EQ(FileText(rig.root.At("/target.txt")), "precious\n");
  EXPECT_EQ(FileText(rig.root.At("/a-dir/victim.txt")), "precious too\n");

  // A new name is created only once the preflight has passed.
  rig.os.uid = 1000;
  AppOptions o;
  o.trace = rig.root.At("/new-trace.txt");
  Capture out, err;
  EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 2);
  EXPECT_FALSE(std::filesystem::exists(*o.trace));
}

// A second run never cuts the trace of the one that runs: refused by the
// instance lock before its trace is opened, or (the listing, which takes no
// instance lock) by the lock the first run holds on its trace file. The file
// is opened one directory at a time, never through a link planted on its way
// since it was checked.
TEST(BbflashUpdate, ASecondRunAndALinkOnTheWayLeaveTheFirstRunsTraceWhole) {
  const std::string first = "0.000000000 map 0xE0000000 0x20000 0xE0000000\n";
  {
    SCOPED_TRACE("the instance lock held");
    Rig rig;
    AddFamilyA(rig, OldRom());
    rig.os.fs_type = 0xEF53;
    rig.root.Write("/trace.txt", first);
    linuxport::InstanceLock running(rig.os);
    ASSERT_EQ(running.Take(), std::nullopt);
    AppOptions o;
    o.trace = rig.root.At("/trace.txt");
    o.yes = true;
    Capture out, err;
    EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 2);
    EXPECT_EQ(err.text(), "bbflash: Another bbflash is running (it holds /run/bbflash.lock): wait for it to end, then "
                          "run bbflash again.\n");
    EXPECT_EQ(FileText(rig.root.At("/trace.txt")), first);
  }
  {
    SCOPED_TRACE("the trace file locked by the run writing it");
    Rig rig;
    AddFamilyA(rig, OldRom());
    rig.root.Write("/trace.txt", first);
    const int held = ::open(rig.root.At("/trace.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    AppOptions o;
    o.list = true;
    o.trace = rig.root.At("/trace.txt");
    Capture out, err;
    EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 2);
    EXPECT_EQ(err.text(), "bbflash: --trace " + *o.trace + ": another bbflash is writing its trace there.\n");
    ::close(held);
    EXPECT_EQ(FileText(rig.root.At("/trace.txt")), first);
  }
  {
    SCOPED_TRACE("a directory link planted after the check");
    FakeRoot root;
    root.MakeDir("/real");
    root.Write("/real/trace.txt", first);
    root.Symlink(root.At("/real"), "/planted");
    linuxapp::DeferredTrace trace(root.At("/planted/trace.txt"));
    EXPECT_EQ(trace.Open(), "--trace " + root.At("/planted/trace.txt") + ": the directory " + root.At("/planted") +
                                " on its path is a symbolic link, which bbflash does not follow.");
    EXPECT_EQ(FileText(root.At("/real/trace.txt")), first);
  }
}

// --restore FILE: a backup or description that is a FIFO, a link (or a
// device, a directory: LinuxBackup) is refused in one line before anything
// else is looked at; nothing is written.
TEST(BbflashRestore, ABackupThatIsAFifoOrALinkIsRefusedInOneLineBeforeThePreflight) {
  Rig rig;
  AddFamilyA(rig, OldRom());
  ASSERT_EQ(::mkfifo(rig.root.At("/var/lib/g.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(rig.root.At("/var/lib/f.rom").c_str(), 0600), 0);
  rig.root.Write("/var/lib/g.rom", "a backup");
  rig.root.Write("/var/lib/l.rom", "a backup");
  rig.root.Write("/var/lib/real.txt", "function 0000:01:00.0\n");
  rig.root.Symlink(rig.root.At("/var/lib/real.txt"), "/var/lib/l.txt");
  struct Case {
    std::string rom;
    std::string why;
  };
  const Case cases[] = {
      // The file named comes first, then its description.
      {"/var/lib/f.rom", "/var/lib/f.rom is a FIFO"},
      {"/var/lib/g.rom", "its description /var/lib/g.txt is a FIFO"},
      {"/var/lib/l.rom",
       "its description /var/lib/l.txt is a symbolic link, which bbflash does not follow: name the file it leads to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rom);
    rig.os.opens.clear();
    AppOptions o;
    o.restore = c.rom;
    o.yes = true;
    Capture out, err;
    EXPECT_EQ(linuxapp::RunBbflash(o, rig.os, out.file(), err.file()), 2);
    EXPECT_EQ(err.text(), "bbflash: the backup " + c.rom + " cannot be used: " + c.why + ". Nothing was written.\n");
    EXPECT_EQ(out.text(), "");
    for (const OpenCall& open : rig.os.opens) {  // the preflight reads /proc first
      EXPECT_NE(open.path.rfind("/proc/", 0), 0u) << "the preflight ran: " << open.path;
    }
  }
  EXPECT_EQ(rig.os.WritesTo(""), 0);
  EXPECT_TRUE(rig.os.mmaps.empty());
  EXPECT_EQ(FileText(rig.root.At("/var/lib/real.txt")), "function 0000:01:00.0\n");
}

}  // namespace
}  // namespace bbflash::linuxtest
