// The one writer of every file: new content takes the target's name only when complete, and a
// writer removes the temporaries that killed saves of its target left behind; temporaries fit
// every name the folder accepts, links are followed, and interrupted system calls are made
// again after the interrupt check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/file_io.hpp"
#include "support/temp_dir.hpp"

namespace base_file_io_test {

using namespace merova;
using Bytes = std::vector<std::uint8_t>;
using test_support::TempDir;

namespace {

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Both routes: an unnamed file linked in on commit, and a locked temporary name.
class AtomicFileRoutes : public ::testing::TestWithParam<bool> {};

TEST_P(AtomicFileRoutes, TheOldFileStaysUntilTheNewOneIsComplete) {
  const bool unnamed = GetParam();
  TempDir dir;
  const std::string path = dir.file("m.bin");
  // A new target, then a replacement; an abandoned write leaves the file and the folder as they were.
  for (const std::string text : {"first", "second"}) {
    AtomicFile out(path, unnamed);
    out.write(text.data(), text.size());
    out.commit();
    EXPECT_EQ(contents(path), text);
  }
  {
    AtomicFile out(path, unnamed);
    out.write("third", 5);
    EXPECT_EQ(contents(path), "second");
    // While it is written the content has a name only on the named route (which file systems
    // without unnamed files take as well).
    const int probe = ::open(dir.path.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe >= 0) ::close(probe);
    EXPECT_EQ(dir.entries().size(), unnamed && probe >= 0 ? 1u : 2u);
  }
  EXPECT_EQ(contents(path), "second");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"m.bin"});
}

TEST_P(AtomicFileRoutes, StaleTemporariesOfTheTargetAreRemovedLiveOnesKept) {
  const bool unnamed = GetParam();
  TempDir dir;
  const std::string path = dir.file("m.bin");
  put(path, "old");
  // Left by killed saves (this writer's names, and the corpus writer's of earlier versions).
  for (const char* stale : {".m.bin.tmp-4242-0", ".m.bin.tmp-1-17", "m.bin.tmp4242.0badf00d"}) put(dir.file(stale), "x");
  // Not temporaries of this target.
  for (const char* other : {".m.bin.tmp-x", ".n.bin.tmp-1-2", "m.bin.tmp4242.nothex00", ".m.bin.tmp-1-"})
    put(dir.file(other), "x");
  // A save under way elsewhere holds the lock of its temporary.
  const std::string live = dir.file(".m.bin.tmp-99-3");
  put(live, "x");
  const int held = ::open(live.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_file_atomically(path, Bytes{'n', 'e', 'w'});
  ::close(held);
  EXPECT_EQ(contents(path), "new");
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"m.bin", ".m.bin.tmp-99-3", ".m.bin.tmp-x", ".n.bin.tmp-1-2",
                                                  "m.bin.tmp4242.nothex00", ".m.bin.tmp-1-"}));
  // Once its writer is gone, the first save of the target in another process removes it too.
  const pid_t child = ::fork();
  if (child == 0) {
    AtomicFile out(path, unnamed);
    out.commit();
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir.entries().count(".m.bin.tmp-99-3"), 0u);
}

// A name of 242 to 255 bytes (the most a folder takes) can be saved and saved over: the
// temporary's name is the target's cut short, at a character boundary.
TEST_P(AtomicFileRoutes, NamesUpToTheLimitSaveAndSaveAgain) {
  const bool unnamed = GetParam();
  TempDir dir;
  std::vector<std::string> names;
  for (std::size_t n = 242; n <= 255; ++n) names.push_back(std::string(n, 'n'));
  std::string accented;  // 127 two-byte letters and one more byte: 255 bytes
  for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";
  names.push_back(accented + "x");
  for (const std::string& name : names) {
    const std::string path = dir.file(name);
    for (const std::string text : {"first", "second"}) {
      AtomicFile out(path, unnamed);
      out.write(text.data(), text.size());
      // While the new content has a name, it is a temporary that fits and keeps whole letters.
      for (const std::string& entry : dir.entries()) {
        if (entry == name) continue;
        EXPECT_LE(entry.size(), 255u) << name.size();
        EXPECT_TRUE(entry.starts_with("." + name.substr(0, std::min<std::size_t>(name.size(), 8)))) << entry;
        EXPECT_NE(static_cast<unsigned char>(entry[entry.find(".tmp-") - 1]), 0xC3) << entry;
      }
      out.commit();
      EXPECT_EQ(contents(path), text) << name.size();
    }
    EXPECT_EQ(dir.entries(), std::set<std::string>{name});
    ::unlink(path.c_str());
  }
}

TEST_P(AtomicFileRoutes, StaleTemporariesOfALongNameAreRemoved) {
  const bool unnamed = GetParam();
  TempDir dir;
  const std::string name(250, 'n');
  put(dir.file(name), "old");
  // ".tmp-4242-0" is 11 bytes: the cut start of the name is 255 - 12 = 243 bytes long.
  put(dir.file("." + std::string(243, 'n') + ".tmp-4242-0"), "x");
  // Not temporaries of this target: another long name's, and a whole 200-byte name's.
  const std::set<std::string> others{"." + std::string(243, 'm') + ".tmp-4242-0",
                                     "." + std::string(200, 'n') + ".tmp-4242-0"};
  for (const std::string& other : others) put(dir.file(other), "x");
  AtomicFile out(dir.file(name), unnamed);
  out.write("new", 3);
  out.commit();
  std::set<std::string> expected = others;
  expected.insert(name);
  EXPECT_EQ(dir.entries(), expected);
  EXPECT_EQ(contents(dir.file(name)), "new");
}

INSTANTIATE_TEST_SUITE_P(Both, AtomicFileRoutes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST(AtomicFile, WholeFileReadsCheckTheirStartOnce) {
  TempDir dir;
  const std::string path = dir.file("r");
  put(path, "0123456789");
  int calls = 0;
  std::size_t seen = 0;
  const Bytes all = read_whole_file(path, 4, [&](std::span<const std::uint8_t> start) {
    ++calls;
    seen = start.size();
  });
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(seen, 4u);
  EXPECT_THROW(read_whole_file(path, 4, [](auto) { throw_value_error("refused"); }), Error);
  // An empty or a directory-like path is refused without touching the working directory.
  for (const std::string bad : {std::string(), dir.path + "/"}) {
    try {
      write_file_atomically(bad, Bytes{1});
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OSError) << bad;
    }
  }
}

namespace {

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_text(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// A link at the path is followed to the name it leads to, whether a file is there or not; a
// relative target is read against its link's folder, not the working directory. The links
// stay as they were.
TEST(AtomicFile, LinksAreFollowedToTheFileTheyName) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> its text, in `dir`
    std::string saved;                                         // the name given to the writer
    std::string written;                                       // the file that gets the content
  };
  TempDir dir;
  ::mkdir(dir.file("a").c_str(), 0755);
  ::mkdir(dir.file("b").c_str(), 0755);
  const std::vector<Case> cases{
      {"dangling, relative", {{"a/link", "t.bin"}}, "a/link", "a/t.bin"},
      {"dangling, absolute", {{"link", dir.file("b/t.bin")}}, "link", "b/t.bin"},
      {"dangling chain", {{"a/l1", "l2"}, {"a/l2", "../b/t.bin"}}, "a/l1", "b/t.bin"},
      {"chain to a link to a directory", {{"a/l1", "../bdir/t.bin"}, {"bdir", "b"}}, "a/l1", "b/t.bin"},
  };
  for (const Case& c : cases) {
    for (const auto& [link, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), dir.file(link).c_str()), 0) << c.what;
    // Made, then replaced through the same links.
    for (const std::string text : {"first", "second"}) {
      write_file_atomically(dir.file(c.saved), Bytes(text.begin(), text.end()));
      EXPECT_EQ(contents(dir.file(c.written)), text) << c.what;
      for (const auto& [link, target] : c.links) {
        EXPECT_TRUE(is_link(dir.file(link))) << c.what << " " << link;
        EXPECT_EQ(link_text(dir.file(link)), target) << c.what;
      }
    }
    std::set<std::string> top{"a", "b"};
    for (const auto& [link, text] : c.links)
      if (link.find('/') == std::string::npos) top.insert(link);
    EXPECT_EQ(dir.entries(), top) << c.what;
    for (const auto& [link, text] : c.links) ::unlink(dir.file(link).c_str());
    ::unlink(dir.file(c.written).c_str());
  }
}

// A loop of links is the system's "too many levels" error naming the path; nothing changes.
TEST(AtomicFile, ALoopOfLinksIsAnErrorNamingThePath) {
  TempDir dir;
  const std::string l1 = dir.file("l1"), l2 = dir.file("l2"), self = dir.file("self");
  ASSERT_EQ(::symlink("l2", l1.c_str()), 0);
  ASSERT_EQ(::symlink("l1", l2.c_str()), 0);
  ASSERT_EQ(::symlink("self", self.c_str()), 0);
  for (const std::string& path : {l1, self}) {
    try {
      write_file_atomically(path, Bytes{1, 2});
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OSError);
      EXPECT_EQ(std::string(e.what()), "Too many levels of symbolic links (os error 40): '" + path + "'");
    }
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"l1", "l2", "self"}));
  EXPECT_EQ(link_text(l1), "l2");
  EXPECT_EQ(link_text(l2), "l1");
}

namespace {

// SIGUSR1 sent again and again to the test's thread, with a handler that does not restart
// system calls (as Python's handlers do not): a call that waits fails with EINTR.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    sender_ = std::thread([this, target = ::pthread_self()] {
      while (!done_.load()) {
        ::pthread_kill(target, SIGUSR1);
        ::usleep(2000);
      }
    });
  }
  ~Interrupter() {
    done_.store(true);
    sender_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  std::atomic<bool> done_{false};
  std::thread sender_;
};

std::atomic<int> checks{0};
std::atomic<int> stop_at{0};
std::atomic<int> reader_at{0};
std::string reader_path;
std::atomic<int> reader_fd{-1};

// Counts its runs; opens the reading end of `reader_path` at run `reader_at`, stops the call
// at run `stop_at`.
void counting_check() {
  const int n = ++checks;
  if (n == reader_at.load()) reader_fd = ::open(reader_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (n == stop_at.load()) throw std::runtime_error("stopped");
}

struct CheckInstalled {
  CheckInstalled(int stop, int reader, std::string path) {
    checks = 0;
    stop_at = stop;
    reader_at = reader;
    reader_path = std::move(path);
    reader_fd = -1;
    set_interrupt_check(&counting_check);
  }
  ~CheckInstalled() {
    set_interrupt_check(nullptr);
    if (reader_fd >= 0) ::close(reader_fd);
  }
};

}  // namespace

// An open that waits for the other end of a pipe and is interrupted runs the interrupt check,
// which may stop it (nothing is left behind), and is made again otherwise.
TEST(AtomicFile, InterruptedWaitsRunTheCheckAndGoOn) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<const char*, std::function<void()>>> waits{
      {"write", [&] { write_file_atomically(fifo, Bytes{1, 2, 3}); }},
      {"read", [&] { read_whole_file(fifo); }},
  };
  for (const auto& [what, wait] : waits) {
    CheckInstalled check(3, 0, fifo);
    Interrupter interrupts;
    EXPECT_THROW(wait(), std::runtime_error) << what;
    EXPECT_EQ(checks.load(), 3) << what;
  }
  EXPECT_EQ(dir.entries(), std::set<std::string>{"fifo"});
  // A check that lets the call go on: the save waits until a reader comes (opened by the
  // check itself at its second run), then writes.
  {
    CheckInstalled check(0, 2, fifo);
    Interrupter interrupts;
    write_file_atomically(fifo, Bytes{1, 2, 3});
    ASSERT_GE(reader_fd.load(), 0);
    std::uint8_t buf[8];
    EXPECT_EQ(::read(reader_fd, buf, sizeof buf), 3);
    EXPECT_GE(checks.load(), 2);
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"fifo"});
}

}  // namespace base_file_io_test
