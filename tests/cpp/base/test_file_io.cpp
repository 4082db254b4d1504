// The one writer of every file: new content takes the target's name only when complete, and a
// writer removes the temporaries that killed saves of its target left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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

}  // namespace base_file_io_test
