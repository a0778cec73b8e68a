#pragma once
// Runs the bbflash-sim program as a user would, in a scratch directory of its own.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace bbflash::testing {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of a trace line's quoted VALUE (a console line's), unescaped.
inline std::string Unquote(const std::string& line) {
  const std::size_t q = line.find('"');
  std::string out;
  for (std::size_t i = q + 1; i + 1 < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    const char e = line[++i];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else if (e == 'x') {
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class BbflashSim : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bbflash-sim-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  // Runs the program with standard input from /dev/null (no terminal).
  Result Run(const std::string& args) {
    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    const std::string cmd = Bin() + " " + args + " </dev/null >" + Q(out) + " 2>" + Q(err);
    const int raw = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
  }

  // Runs the program (arguments as given, no shell) with every file it writes
  // capped at max_file_bytes (RLIMIT_FSIZE with SIGXFSZ ignored: a write
  // across the cap is cut short and the next fails, as on a full disk);
  // standard output and error go through pipes, which the cap does not reach.
  Result RunWithFileLimit(const std::vector<std::string>& args, rlim_t max_file_bytes) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit cap{max_file_bytes, max_file_bytes};
      std::signal(SIGXFSZ, SIG_IGN);
      const int null = ::open("/dev/null", O_RDONLY);
      if (::setrlimit(RLIMIT_FSIZE, &cap) != 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 ||
          ::dup2(err[1], 2) < 0) {
        ::_exit(120);
      }
      ::close(out[0]);
      ::close(err[0]);
      const std::string bin = std::string(BBFLASH_BINARY_DIR) + "/bbflash-sim";
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(121);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto drain = [](int fd) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      return text;
    };
    Result r;
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
  }

  // Helpers any test may use.
 public:
  // The path in single quotes, for the shell; a single quote in it ends the
  // quoting, is escaped and starts it again. Built by appending: GCC 12 at -O3
  // takes "'" + string for an overlapping copy (-Wrestrict, a false positive).
  static std::string Q(const fs::path& p) {
    std::string q;
    q.reserve(p.native().size() + 2);
    q += '\'';
    for (const char c : p.native()) {
      if (c == '\'') {
        q += "'\\''";
      } else {
        q += c;
      }
    }
    q += '\'';
    return q;
  }
  static std::string Bin(const char* name = "bbflash-sim") { return Q(fs::path(BBFLASH_BINARY_DIR) / name); }
  static std::string Tool(const char* name) { return Q(fs::path(BBFLASH_BINARY_DIR) / "tools" / name); }

  // Runs a shell command line; its exit status (-1 when it did not exit).
  static int Shell(const std::string& cmd) {
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

 protected:
  fs::path dir_;
};

}  // namespace bbflash::testing
