// The atomic file writer: what it leaves under the final name when it works
// and when any step fails, and that it never goes through a link; and a set of
// files saved together, whose stopped write leaves the old set or the new.

#include "common/atomic_file.h"
#include "common/atomic_file_set.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

namespace bbflash::common {
namespace {

namespace fs = std::filesystem;

std::string Text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The names in the directory, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    fs::create_directory(dir_ / "d");
  }
  void TearDown() override { fs::remove_all(dir_); }

  AtomicWrite To(const std::string& name, bool replace, const std::string& temporary = "") const {
    AtomicWrite w;
    w.dir = (dir_ / "d").string();
    w.name = name;
    w.temporary = temporary;
    w.replace = replace;
    return w;
  }
  fs::path In(const std::string& name) const { return dir_ / "d" / name; }

  fs::path dir_;
  HostFileCalls host_;
};

// The host calls, recorded in order; a call can be made to fail.
class RecordingCalls final : public FileCalls {
 public:
  int Open(const std::string& path, int flags, unsigned mode) override {
    const int fd = host.Open(path, flags, mode);
    if (fd >= 0) paths[fd] = fs::path(path).filename().string();
    calls.push_back("open " + fs::path(path).filename().string());
    return fd;
  }
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override {
    calls.push_back("write " + paths[fd]);
    return host.Pwrite(fd, buf, n, off);
  }
  int Fsync(int fd) override {
    calls.push_back("fsync " + paths[fd]);
    if (fail_fsync_of == paths[fd]) return -EIO;
    return host.Fsync(fd);
  }
  int Close(int fd) override {
    calls.push_back("close " + paths[fd]);
    return host.Close(fd);
  }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    return host.Rename(from, to, replace);
  }
  int Unlink(const std::string& path) override {
    calls.push_back("unlink " + fs::path(path).filename().string());
    return host.Unlink(path);
  }

  HostFileCalls host;
  std::map<int, std::string> paths;
  std::vector<std::string> calls;
  std::string fail_fsync_of;
};

// The file is flushed before its rename and the directory after it, so that a
// power cut finds the old file or the whole new one.
TEST_F(AtomicFileTest, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  Put(In("out"), "old");
  RecordingCalls calls;
  ASSERT_EQ(WriteFileAtomically(calls, To("out", true, "out.new"), std::string_view("new contents")), std::nullopt);
  EXPECT_EQ(Text(In("out")), "new contents");
  EXPECT_EQ(Names(dir_ / "d"), std::vector<std::string>{"out"});
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"unlink out.new", "open out.new", "write out.new", "fsync out.new",
                                                    "close out.new", "rename out.new out", "open d", "fsync d",
                                                    "close d"}));

  // A failed flush: the old file stays, the temporary goes.
  RecordingCalls failing;
  failing.fail_fsync_of = "out.new";
  const auto failed = WriteFileAtomically(failing, To("out", true, "out.new"), std::string_view("newer"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, WriteStep::Flush);
  EXPECT_EQ(failed->error, EIO);
  EXPECT_EQ(Text(In("out")), "new contents");
  EXPECT_EQ(Names(dir_ / "d"), std::vector<std::string>{"out"});
}

// Without a fixed name the temporary file's is NAME.<8 hex digits>.tmp, and
// sync_dir false leaves the directory's flush to the caller.
TEST_F(AtomicFileTest, ARandomTemporaryNameAndTheDirectoryFlushLeftToTheCaller) {
  RecordingCalls calls;
  AtomicWrite w = To("f.bin", false);
  w.sync_dir = false;
  ASSERT_EQ(WriteFileAtomically(calls, w, std::string_view("x")), std::nullopt);
  ASSERT_FALSE(calls.calls.empty());
  const std::string open = calls.calls.front();
  EXPECT_TRUE(open.starts_with("open f.bin.") && open.ends_with(".tmp") && open.size() == 5 + 6 + 8 + 4) << open;
  EXPECT_EQ(calls.calls.back(), "rename " + open.substr(5) + " f.bin");
  EXPECT_EQ(Text(In("f.bin")), "x");
}

// A link planted at the temporary or the final name is never followed: its
// target keeps its bytes. A link at the final name is replaced as a name when
// the write may replace, and kept (the write fails) when it may not.
TEST_F(AtomicFileTest, APlantedLinkIsNeverFollowed) {
  struct Case {
    const char* what;
    const char* link_at;
    bool replace;
    std::optional<WriteStep> fails;
    bool link_stays;
  };
  const Case cases[] = {
      {"at the temporary name", "out.new", true, std::nullopt, false},
      {"at the final name, replacing", "out", true, std::nullopt, false},
      {"at the final name, not replacing", "out", false, WriteStep::Taken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "d");
    fs::create_directory(dir_ / "d");
    Put(dir_ / "target", "precious");
    fs::create_symlink(dir_ / "target", In(c.link_at));
    const auto failed = WriteFileAtomically(host_, To("out", c.replace, "out.new"), std::string_view("written"));
    EXPECT_EQ(Text(dir_ / "target"), "precious");
    if (c.fails) {
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->step, *c.fails);
      EXPECT_EQ(failed->error, EEXIST);
    } else {
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_FALSE(fs::is_symlink(In("out")));
      EXPECT_EQ(Text(In("out")), "written");
    }
    EXPECT_EQ(fs::is_symlink(In(c.link_at)), c.link_stays);
    EXPECT_FALSE(fs::exists(fs::symlink_status(In("out.new"))));
  }
  // A dangling link at the final name is a taken name too.
  fs::create_symlink(dir_ / "nowhere", In("dangling"));
  const auto failed = WriteFileAtomically(host_, To("dangling", false), std::string_view("x"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, WriteStep::Taken);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(Names(dir_ / "d"), (std::vector<std::string>{"dangling", "out"}));
}

// A disk that fills up midway (a file-size limit, as a full disk refuses the
// write) leaves the old file whole and no temporary file behind.
TEST_F(AtomicFileTest, AFullDiskLeavesTheOldFile) {
  Put(In("big"), "old bytes");
  const std::string text(64 * 1024, 'n');
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed temporary name" : "random temporary name");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      HostFileCalls calls;
      const auto failed = WriteFileAtomically(calls, To("big", true, fixed ? "big.new" : ""), text);
      ::_exit(failed && failed->step == WriteStep::Write && failed->error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail at its Write step with EFBIG";
    EXPECT_EQ(Text(In("big")), "old bytes");
    EXPECT_EQ(Names(dir_ / "d"), std::vector<std::string>{"big"});
  }
}

// A rename the kernel refuses (a directory under the final name) leaves that
// name as it was and no temporary file; so does a directory that is not there.
TEST_F(AtomicFileTest, ARefusedRenameLeavesTheNameAsItWas) {
  fs::create_directory(In("out"));
  Put(In("out") / "inside", "kept");
  const auto failed = WriteFileAtomically(host_, To("out", true), std::string_view("x"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, WriteStep::Rename);
  EXPECT_EQ(Text(In("out") / "inside"), "kept");
  EXPECT_EQ(Names(dir_ / "d"), std::vector<std::string>{"out"});

  AtomicWrite nowhere = To("x", true);
  nowhere.dir = (dir_ / "missing").string();
  const auto no_dir = WriteFileAtomically(host_, nowhere, std::string_view("x"));
  ASSERT_TRUE(no_dir.has_value());
  EXPECT_EQ(no_dir->step, WriteStep::Create);
  EXPECT_EQ(no_dir->error, ENOENT);
  EXPECT_EQ(Describe(*no_dir), "cannot be created: No such file or directory");
}

// WriteNewFile, the half a journal uses: never over anything, a link included.
TEST_F(AtomicFileTest, ANewFileIsNeverMadeOverAnything) {
  Put(dir_ / "target", "precious");
  fs::create_symlink(dir_ / "target", In("link"));
  const std::string bytes = "abc";
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto failed = WriteNewFile(host_, In("link").string(), span, 0644);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, WriteStep::Create);
  EXPECT_EQ(Text(dir_ / "target"), "precious");
  EXPECT_TRUE(fs::is_symlink(In("link")));
  ASSERT_EQ(WriteNewFile(host_, In("fresh").string(), span, 0640), std::nullopt);
  EXPECT_EQ(Text(In("fresh")), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(In("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
}


// ---------------------------------------------------------------- file sets
// Files saved together: a write stopped at any of its calls, then carried out
// the way the next start does, leaves the old set or the new one, never a mix;
// and the journal is read only when it is whole.

using Files = std::map<std::string, std::string>;  // relative path -> contents

// Every regular file under `dir`, by its path relative to it.
Files Tree(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = Text(e.path());
  }
  return files;
}

// The host's calls until `left` of them are spent; every call after that
// fails without doing anything, as if the process had been killed there.
class StoppingCalls final : public FileCalls {
 public:
  explicit StoppingCalls(int left) : left_(left) {}
  int Open(const std::string& path, int flags, unsigned mode) override {
    return Go() ? host_.Open(path, flags, mode) : -EIO;
  }
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override {
    return Go() ? host_.Pwrite(fd, buf, n, off) : -EIO;
  }
  int Fsync(int fd) override { return Go() ? host_.Fsync(fd) : -EIO; }
  // A descriptor is closed whatever happens: the kernel closes it at exit.
  int Close(int fd) override { return Go() ? host_.Close(fd) : (host_.Close(fd), -EIO); }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    return Go() ? host_.Rename(from, to, replace) : -EIO;
  }
  int Unlink(const std::string& path) override { return Go() ? host_.Unlink(path) : -EIO; }
  bool stopped() const { return left_ < 0; }

 private:
  bool Go() { return --left_ >= 0; }
  HostFileCalls host_;
  int left_;
};

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(AtomicFileTest, FileSetAWriteStoppedAtAnyCallLeavesTheOldSetOrTheNew) {
  const Files old_set = {{"a.bin", "old a"}, {"b.bin", "old b"}, {"gone.bin", "old gone"}, {"sub/r.rec", "old r"}};
  const Files new_set = {{"a.bin", "new a"}, {"b.bin", "old b"}, {"c.bin", "new c"}, {"sub/r.rec", "new r"}};
  const std::vector<FileSetEntry> put = {{"a.bin", Bytes("new a")}, {"sub/r.rec", Bytes("new r")},
                                         {"c.bin", Bytes("new c")}};
  const std::vector<std::string> remove = {"gone.bin"};
  bool saw_old = false;
  bool saw_new = false;
  for (int calls = 0;; ++calls) {
    const fs::path d = dir_ / ("set" + std::to_string(calls));
    fs::create_directories(d / "sub");
    for (const auto& [rel, text] : old_set) Put(d / rel, text);

    StoppingCalls stopping(calls);
    const auto failed = WriteFileSet(stopping, d.string(), "commit", put, remove, 0644);
    EXPECT_TRUE(!failed || stopping.stopped()) << calls << " calls: " << failed->path << " failed unstopped";

    // The next start: a whole journal is carried out; what a save left beside
    // the files is removed.
    if (fs::exists(d / "commit")) {
      const auto journal = ParseFileSetJournal(Text(d / "commit"));
      ASSERT_TRUE(journal.has_value()) << calls << " calls: a journal under its name is whole";
      HostFileCalls host;
      ASSERT_EQ(CarryOutFileSet(host, d.string(), "commit", *journal), std::nullopt) << calls << " calls";
    }
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      if (e.path().extension() == ".new") fs::remove(e.path());
    }
    const Files now = Tree(d);
    EXPECT_TRUE(now == old_set || now == new_set) << "stopped after " << calls << " calls: a mix";
    saw_old = saw_old || now == old_set;
    saw_new = saw_new || now == new_set;
    if (!stopping.stopped()) break;
    ASSERT_LT(calls, 200) << "the write never finishes";
  }
  EXPECT_TRUE(saw_old) << "a stop before the journal leaves the old set";
  EXPECT_TRUE(saw_new) << "a stop after the journal leaves the new set";
}

TEST_F(AtomicFileTest, FileSetOnlyAWholeJournalIsRead) {
  const FileSetJournal set = {{"adapter-01-00.bin", "records/bbflash-recovery-01-00.rec"}, {"adapter0.bin"}};
  const std::string text = FileSetJournalText(set);
  // The journal as earlier saves wrote it reads the same.
  EXPECT_EQ(text, "put adapter-01-00.bin\nput records/bbflash-recovery-01-00.rec\nremove adapter0.bin\nend\n");
  const auto back = ParseFileSetJournal(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->put, set.put);
  EXPECT_EQ(back->remove, set.remove);
  EXPECT_TRUE(ParseFileSetJournal("end\n").has_value()) << "an empty set";
  for (const char* broken : {"", "put a.bin\n", "put a.bin\nremove b.bin\n", "put ../a.bin\nend\n",
                             "remove sub/../../b\nend\n", "end\nput a.bin\n", "move a.bin\nend\n", "end\n\n",
                             "put a.bin\nen"}) {
    EXPECT_FALSE(ParseFileSetJournal(broken).has_value()) << '"' << broken << '"';
  }
}

// A journal carried out twice (a start stopped while carrying it out) does
// what it did once, and a journal naming a file already in place or already
// gone goes through.
TEST_F(AtomicFileTest, FileSetAJournalCarriedOutTwiceDoesNoHarm) {
  Put(In("a.bin.new"), "new a");
  Put(In("gone.bin"), "old");
  Put(In("commit"), "put a.bin\nremove gone.bin\nend\n");
  const auto journal = ParseFileSetJournal(Text(In("commit")));
  ASSERT_TRUE(journal.has_value());
  const std::string d = (dir_ / "d").string();
  ASSERT_EQ(CarryOutFileSet(host_, d, "commit", *journal), std::nullopt);
  Put(In("commit"), "put a.bin\nremove gone.bin\nend\n");
  ASSERT_EQ(CarryOutFileSet(host_, d, "commit", *journal), std::nullopt);
  EXPECT_EQ(Tree(dir_ / "d"), (Files{{"a.bin", "new a"}}));
}

}  // namespace
}  // namespace bbflash::common
