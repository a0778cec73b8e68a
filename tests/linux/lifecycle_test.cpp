// What happens around the accesses: the configuration put back on every way
// out (the end of the port, a signal, a signal held back during the write),
// one instance at a time, the key, the clock and the restart.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <fstream>
#include <vector>

#include "linux/rig.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/signal_guard.h"

namespace bbflash::linuxtest {
namespace {

using linuxport::Mode;

// The relocation the updater makes; the configuration then differs from the start.
void Relocate(linuxport::LinuxPort& port) {
  port.PciWriteWord(1, Dev0, 0x04, 0x0003);
  port.PciWriteDword(1, Dev0, 0x10, 0x80000000);
  port.PciWriteDword(1, Dev0, 0x30, 0xD0000000);
  port.PciWriteByte(1, Dev0, 0x30, 0x01);
}

FakeFunction Decoding_off() {
  FakeFunction f = Fn(1);
  f.command = 0x0001;
  return f;
}

TEST(LinuxRestore, TheEndOfThePortPutsBackWhatWasChangedAndWritesNothingOtherwise) {
  Rig rig;
  const FakeFunction f = Decoding_off();
  rig.root.Add(f);
  const auto before = rig.root.Config(f);
  auto& port = rig.Start(Mode::Update);
  Relocate(port);
  ASSERT_NE(rig.root.Config(f), before);
  rig.port.reset();
  EXPECT_EQ(rig.root.Config(f), before);

  Rig idle;
  idle.root.Add(f);
  idle.Start(Mode::Update);
  idle.port.reset();
  EXPECT_EQ(idle.os.WritesTo("/config"), 0);  // nothing changed, nothing written
}

// Runs `body` in a child process; returns its wait status.
template <class Body>
int InChild(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LinuxRestore, ASignalPutsTheConfigurationBackAndEndsTheProcessAsTheSignalWould) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    Rig rig;
    const FakeFunction f = Decoding_off();
    rig.root.Add(f);
    const auto before = rig.root.Config(f);
    const int status = InChild([&] {
      auto& port = rig.Start(Mode::Update);
      linuxport::SignalGuard guard(port);
      Relocate(port);
      ::raise(sig);
      ::_exit(99);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(rig.root.Config(f), before) << sig;
  }
}

TEST(LinuxRestore, DuringTheWriteASignalWaitsUntilTheAdapterIsPutBack) {
  Rig rig;
  const FakeFunction f = Decoding_off();
  rig.root.Add(f);
  const auto before = rig.root.Config(f);
  const std::string marker = rig.root.At("/write-finished");
  const int status = InChild([&] {
    auto& port = rig.Start(Mode::Update);
    linuxport::SignalGuard guard(port);
    guard.BlockTermination();
    Relocate(port);
    ::raise(SIGTERM);                  // arrives mid-write: held back
    std::ofstream(marker) << "done";   // the write goes on to its end
    port.RestoreConfig();
    guard.UnblockTermination();        // delivered now
    ::_exit(99);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(std::ifstream(marker).good());
  EXPECT_EQ(rig.root.Config(f), before);
}

// Any signal that can be caught, not only the terminating four, waits over
// the guarded span and is acted on after the restore: those that end a process
// end it then, with the adapter as found; the terminal's stop signals are
// ignored there (a stop would leave a page half loaded), so the run goes on.
TEST(LinuxRestore, EverySignalWaitsForTheRestoreAndTheTerminalsStopsAreIgnored) {
  struct Case {
    int sig;
    bool ends;  // the signal's own action ends the process once released
  };
  const Case cases[] = {{SIGUSR1, true}, {SIGALRM, true}, {SIGXFSZ, true}, {SIGPWR, true}, {SIGINT, true},
                        {SIGTSTP, false}, {SIGTTOU, false}, {SIGTTIN, false}};
  for (const Case& c : cases) {
    Rig rig;
    const FakeFunction f = Decoding_off();
    rig.root.Add(f);
    const auto before = rig.root.Config(f);
    const std::string marker = rig.root.At("/write-finished");
    const std::string said = rig.root.At("/stderr");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(90);
      // The signal's own action, whatever the test runner set.
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(c.sig, &dfl, nullptr);
      auto& port = rig.Start(Mode::Update);
      linuxport::SignalGuard guard(port);
      guard.BlockTermination();
      Relocate(port);
      ::kill(::getpid(), c.sig);  // arrives mid-write
      std::ofstream(marker) << "done";
      port.RestoreConfig();
      guard.UnblockTermination();
      ::_exit(42);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {  // a stop got through: end the child, and fail
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "stopped by signal " << c.sig;
      continue;
    }
    if (c.ends) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.sig;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << c.sig;
    }
    EXPECT_TRUE(std::ifstream(marker).good()) << c.sig;
    EXPECT_EQ(rig.root.Config(f), before) << c.sig;
    if (c.sig == SIGINT) {
      std::ifstream in(said);
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line, "bbflash: stopped by SIGINT; nothing on the adapter was left to put back.");
    }
  }
}

// A signal while a register window is open: the registers the access setup
// changed go back to what they held when the window was mapped, before the
// configuration words, and the message names each thing put back. A register
// that is not the setup's stays as the run left it.
TEST(LinuxRestore, ASignalPutsBackTheSetupsRegistersAndSaysWhatItPutBack) {
  Rig rig;
  const FakeFunction f = Decoding_off();
  rig.root.Add(f);
  const std::string regs_file = "/sys/bus/pci/devices/0000:01:00.0/resource2";
  std::vector<std::uint8_t> found(0x1000);
  for (std::size_t i = 0; i < found.size(); ++i) found[i] = static_cast<std::uint8_t>(i * 7 + 1);
  rig.root.WriteBytes(regs_file, 0, found);
  const auto before = rig.root.Config(f);
  const std::string said = rig.root.At("/stderr");
  const int status = InChild([&] {
    const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(90);
    linuxport::PortOptions o;
    o.mode = Mode::Update;
    o.setup_registers = [](std::uint16_t device_id) {
      return device_id == 0x0501 ? std::vector<std::uint32_t>{0x1C0, 0x190, 0x30, 0x193} : std::vector<std::uint32_t>{};
    };
    linuxport::LinuxPort port(rig.os, o);
    port.Start();
    linuxport::SignalGuard guard(port);
    port.MarkBackedUp(1, Dev0);
    Relocate(port);
    const hw::Window regs = port.MapPhysical(0xE0000000);
    if (!regs) ::_exit(91);
    regs.Write32(0x1C0, 0x06000000);
    regs.Write32(0x190, 0x00090000);
    regs.Write32(0x30, regs.Read32(0x30) | 0x80);
    regs.Write32(0x800, 0x12345678);  // not the setup's
    ::raise(SIGTERM);
    ::_exit(99);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(rig.root.Config(f), before);
  std::vector<std::uint8_t> expected = found;
  const std::uint8_t other[4] = {0x78, 0x56, 0x34, 0x12};
  std::copy(other, other + 4, expected.begin() + 0x800);
  EXPECT_EQ(rig.root.ReadBytes(regs_file, 0, found.size()), expected);
  std::ifstream in(said);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "bbflash: stopped by SIGTERM; put back: the registers 0x0030, 0x0190, 0x01C0, the ROM BAR, "
                  "BAR 0 and the command word of 0000:01:00.0.");
}

// A configuration write the kernel refuses while the adapter is put back is
// not reported as put back: the restore says what it could not put back (at
// the end of a run and from a signal), and the port knows it is not whole.
TEST(LinuxRestore, WhatTheKernelRefusesToPutBackIsSaidAsNotPutBack) {
  {
    Rig rig;
    const FakeFunction f = Decoding_off();
    rig.root.Add(f);
    auto& port = rig.Start(Mode::Update);
    port.MarkBackedUp(1, Dev0);
    Relocate(port);
    const auto relocated = rig.root.Config(f);
    rig.os.Fail(Call::Pwrite, "/config", -EIO);
    linuxport::RestoreReport put;
    linuxport::RestoreReport lost;
    port.RestoreConfig(&put, nullptr, &lost);
    EXPECT_TRUE(put.empty()) << put.text();
    EXPECT_STREQ(lost.text(), "the ROM BAR, BAR 0 and the command word of 0000:01:00.0");
    EXPECT_FALSE(port.restored_whole());
    EXPECT_EQ(rig.root.Config(f), relocated);
  }
  Rig rig;
  const FakeFunction f = Decoding_off();
  rig.root.Add(f);
  const std::string said = rig.root.At("/stderr");
  const int status = InChild([&] {
    const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(90);
    auto& port = rig.Start(Mode::Update);
    linuxport::SignalGuard guard(port);
    port.MarkBackedUp(1, Dev0);
    Relocate(port);
    rig.os.Fail(Call::Pwrite, "/config", -EIO);
    ::raise(SIGTERM);
    ::_exit(99);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::ifstream in(said);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "bbflash: stopped by SIGTERM; could not put back: the ROM BAR, BAR 0 and the command word of "
                  "0000:01:00.0.");
}

// What a run held is written down before it changes anything, and goes once
// everything is put back. Left by a run killed on this boot, the next run puts
// it back; left before a restart (another boot_id), the firmware has set the
// adapter up afresh since: the record is dropped and nothing is written.
TEST(LinuxRestore, TheHeldRecordIsPutBackOnTheSameBootAndDroppedAfterARestart) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "the same boot");
    Rig rig;
    const FakeFunction f = Decoding_off();
    rig.root.Add(f);
    rig.root.MakeDir("/proc/sys/kernel/random");
    rig.root.Write("/proc/sys/kernel/random/boot_id", "1111\n");
    rig.root.MakeDir("/var/lib/bbflash");
    const auto before = rig.root.Config(f);
    const std::string record = rig.root.At("/var/lib/bbflash/bbflash-held-config.rec");
    // A run killed with the adapter relocated: nothing of the port's own restore runs.
    const int status = InChild([&] {
      auto& killed = rig.Start(Mode::Update);
      killed.SetRecordDir("/var/lib/bbflash");
      if (killed.HoldDriversOff() != std::nullopt) ::_exit(91);
      if (!std::filesystem::exists(record)) ::_exit(92);  // nothing written down before the change
      killed.MarkBackedUp(1, Dev0);
      Relocate(killed);
      ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto left = rig.root.Config(f);
    ASSERT_NE(left, before);
    if (restarted) rig.root.Write("/proc/sys/kernel/random/boot_id", "2222\n");
    auto& next = rig.Start(Mode::Update);
    next.SetRecordDir("/var/lib/bbflash");
    bool whole = false;
    const auto said = next.PutBackLeftovers(&whole);
    EXPECT_TRUE(whole);
    EXPECT_FALSE(std::filesystem::exists(record));
    if (restarted) {
      EXPECT_EQ(said, std::nullopt);
      EXPECT_EQ(rig.root.Config(f), left) << "a record of another boot was put back";
    } else {
      ASSERT_NE(said, std::nullopt);
      EXPECT_TRUE(said->starts_with("a bbflash run that was cut short left 0000:01:00.0: ")) << *said;
      EXPECT_TRUE(said->ends_with(": put back.")) << *said;
      EXPECT_EQ(rig.root.Config(f), before);
    }
  }
}

TEST(LinuxRestore, AFaultInAWindowPutsTheConfigurationBack) {
  Rig rig;
  FakeFunction f = Decoding_off();
  f.bar2_size = 0x8000;
  rig.root.Add(f);
  const auto before = rig.root.Config(f);
  const int status = InChild([&] {
    auto& port = rig.Start(Mode::Update);
    linuxport::SignalGuard guard(port);
    port.MarkBackedUp(1, Dev0);
    Relocate(port);
    const hw::Window w = port.MapPhysical(0xE0000000);
    (void)w.Read8(0x9000);  // into the guard
    ::_exit(99);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(rig.root.Config(f), before);
}

TEST(LinuxRestore, AnAbortPutsTheConfigurationBackAndAClosedOutputPipeEndsNothing) {
  Rig rig;
  const FakeFunction f = Decoding_off();
  rig.root.Add(f);
  const auto before = rig.root.Config(f);
  const int aborted = InChild([&] {
    auto& port = rig.Start(Mode::Update);
    linuxport::SignalGuard guard(port);
    Relocate(port);
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(aborted));
  EXPECT_EQ(WTERMSIG(aborted), SIGABRT);
  EXPECT_EQ(rig.root.Config(f), before);

  const int piped = InChild([&] {
    auto& port = rig.Start(Mode::Update);
    linuxport::SignalGuard guard(port);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(3);
    ::close(fds[0]);
    const bool failed = ::write(fds[1], "x", 1) < 0;  // no reader: EPIPE, not death
    ::_exit(failed ? 7 : 4);
  });
  ASSERT_TRUE(WIFEXITED(piped));
  EXPECT_EQ(WEXITSTATUS(piped), 7);
}

TEST(LinuxInstanceLock, ASecondInstanceIsRefused) {
  FakeRoot root;
  RecordingOs os(root.path());
  linuxport::InstanceLock first(os);
  EXPECT_EQ(first.Take(), std::nullopt);
  linuxport::InstanceLock second(os);
  EXPECT_EQ(second.Take(),
            "Another bbflash is running (it holds /run/bbflash.lock): wait for it to end, then run bbflash again.");
}

// Whatever someone put at the lock's name beforehand is refused in one line
// and left as it was: a link (its target neither created, truncated nor
// locked), a FIFO (not waited on), a file another user owns or may write.
TEST(LinuxInstanceLock, AnythingButRootsOwnRegularFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(FakeRoot&, RecordingOs&)> plant;
    std::string problem;
  };
  const std::string lock = "/run/bbflash.lock";
  const auto remove = ": remove it, then run bbflash again.";
  const Case cases[] = {
      {"a link to a file",
       [&](FakeRoot& r, RecordingOs&) {
         r.Write("/etc-shadow", "precious\n");
         r.Symlink(r.At("/etc-shadow"), lock);
       },
       " is a symbolic link, which bbflash does not follow"},
      {"a dangling link", [&](FakeRoot& r, RecordingOs&) { r.Symlink(r.At("/made-by-root"), lock); },
       " is a symbolic link, which bbflash does not follow"},
      {"a FIFO", [&](FakeRoot& r, RecordingOs&) { ASSERT_EQ(::mkfifo(r.At(lock).c_str(), 0600), 0); }, " is a FIFO"},
      {"a directory", [&](FakeRoot& r, RecordingOs&) { r.MakeDir(lock); }, " is a directory"},
      {"a file others may write",
       [&](FakeRoot& r, RecordingOs&) {
         r.Write(lock, "");
         ASSERT_EQ(::chmod(r.At(lock).c_str(), 0666), 0);
       },
       " can be written by other users than root"},
      {"another user's file",
       [&](FakeRoot& r, RecordingOs& os) {
         r.Write(lock, "");
         ASSERT_EQ(::chmod(r.At(lock).c_str(), 0600), 0);
         os.uid = 1000;  // the test's own files show as user 1000's
       },
       " belongs to user 1000, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    RecordingOs os(root.path());
    c.plant(root, os);
    struct stat was{};
    ASSERT_EQ(::lstat(root.At(lock).c_str(), &was), 0);
    linuxport::InstanceLock taken(os);
    EXPECT_EQ(taken.Take(), "its lock file " + lock + c.problem + remove);
    EXPECT_EQ(os.flocks, 0);
    struct stat now{};
    ASSERT_EQ(::lstat(root.At(lock).c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_FALSE(std::filesystem::exists(root.At("/made-by-root")));
    if (std::filesystem::exists(root.At("/etc-shadow"))) {
      std::ifstream in(root.At("/etc-shadow"));
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "precious");
    }
  }
  // Root's own file, left by an earlier run, is taken.
  FakeRoot root;
  RecordingOs os(root.path());
  root.Write(lock, "");
  ASSERT_EQ(::chmod(root.At(lock).c_str(), 0644), 0);
  linuxport::InstanceLock taken(os);
  EXPECT_EQ(taken.Take(), std::nullopt);
  ASSERT_FALSE(os.opens.empty());
  EXPECT_EQ(os.opens.back().flags & (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_TRUNC),
            O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

TEST(LinuxKey, AStandardInputThatIsNotATerminalNeverCountsAsAKeyAndEndsTheWaitAtOnce) {
  Rig rig;
  rig.os.stdin_tty = false;
  rig.os.poll_result = 1;  // a pipe with data in it
  auto& port = rig.Start(Mode::Update);
  EXPECT_TRUE(port.KeyWaiting());
  EXPECT_TRUE(port.KeyWaiting());
  EXPECT_EQ(rig.os.poll_calls, 0);  // what stdin holds was never looked at
  EXPECT_EQ(rig.told, std::vector<std::string>{"bbflash: standard input is not a terminal, so no key is waited for."});
}

TEST(LinuxKey, OnATerminalTheKeyIsPolledNonCanonicallyAndTheTerminalPutBack) {
  Rig rig;
  rig.os.stdin_tty = true;
  rig.os.terminal.c_lflag = ICANON | ECHO | ISIG;
  auto& port = rig.Start(Mode::Update);
  EXPECT_FALSE(port.KeyWaiting());
  EXPECT_EQ(rig.os.terminal.c_lflag, static_cast<tcflag_t>(ISIG));  // Ctrl-C still signals
  rig.os.poll_result = 1;
  EXPECT_TRUE(port.KeyWaiting());
  EXPECT_TRUE(port.KeyWaiting());  // the key is not consumed
  EXPECT_EQ(rig.os.poll_calls, 3);
  port.RestoreTerminal();
  EXPECT_EQ(rig.os.terminal.c_lflag, static_cast<tcflag_t>(ICANON | ECHO | ISIG));
}

TEST(LinuxClock, WaitsSleepToTheirDeadlineAndTheClockCountsMillisecondsSinceStart) {
  Rig rig;
  rig.os.clock_ns = 1'000'000'000;
  auto& port = rig.Start(Mode::Update);
  EXPECT_EQ(port.ClockMs(), 0u);
  port.WaitMs(0);
  EXPECT_EQ(*rig.os.clock_ns, 1'000'000'000u);
  port.WaitMs(30);
  EXPECT_EQ(port.ClockMs(), 30u);
  *rig.os.clock_ns += 1'999'999;
  EXPECT_EQ(port.ClockMs(), 31u);
  *rig.os.clock_ns += std::uint64_t{0xFFFFFFFF} * 1'000'000;
  EXPECT_EQ(port.ClockMs(), 0xFFFFFFFFu);  // no longer fits
}

TEST(LinuxRestart, WithoutRebootTheRestartComesBackUntouched) {
  Rig rig;
  rig.root.Add(Decoding_off());
  auto& port = rig.Start(Mode::Update);
  EXPECT_FALSE(port.restart_requested());
  port.Restart();
  EXPECT_TRUE(port.restart_requested());
  EXPECT_TRUE(rig.os.events.empty());  // no sync, no reboot
}

TEST(LinuxRestart, WithRebootTheAdapterIsPutBackThenSyncedThenRestarted) {
  Rig rig;
  const FakeFunction f = Decoding_off();
  rig.root.Add(f);
  const auto before = rig.root.Config(f);
  rig.os.clock_ns = 0;
  auto& port = rig.Start(Mode::Update, nullptr, true);
  Relocate(port);
  port.Restart();  // systemctl and reboot(2) both fail here: it comes back
  EXPECT_EQ(rig.root.Config(f), before);
  const std::vector<std::string> expected = {"sync", "run systemctl reboot", "sync", "reboot"};
  EXPECT_EQ(rig.os.events, expected);
  EXPECT_EQ(rig.Last(), "bbflash: the computer could not be restarted (Operation not permitted): restart it yourself.");
}

TEST(LinuxRestart, TheTraceIsInItsFileBeforeTheRestart) {
  Rig rig;
  rig.root.Add(Decoding_off());
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  common::FileTrace trace(file);
  auto& port = rig.Start(Mode::Update, &trace, true);
  port.Restart();
  // What reached the file itself (not a buffer of ours or of stdio) is what a
  // restart keeps.
  const int fd = fileno(file);
  std::string text(1 << 16, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_NE(text.find(" restart - - resets\n"), std::string::npos) << text;
  std::fclose(file);
}

}  // namespace
}  // namespace bbflash::linuxtest
