// Files written complete before they take their name, and whole-file reads: the one writer of
// every file the package writes (model files, corpus files, token-state files, exports).
//
// An AtomicFile is the new content of `path`; it takes the name only on commit(). Until then
// the file at `path` stays as it was, and a write that fails, is abandoned or is killed at any
// moment leaves nothing behind for good:
//   - Where the file system allows it, the new file has no name while it is written (an
//     unnamed file in the target's directory) and is linked in on commit: under the target's
//     name directly when there is no file there yet, else under a temporary name renamed over
//     the target at once.
//   - Elsewhere it is written under a temporary name beside the target.
// A temporary name is ".{name}.tmp-{pid}-{n}", the target's name cut short (at a character
// boundary) where the whole would pass the folder's limit on name length, so that every name
// the file system accepts can be saved over. Its writer holds a lock on it for as long as the
// name exists. A process's first save of a target removes the temporaries of that target that
// no writer holds (left by killed saves), so a job killed again and again does not fill its
// folder; temporaries of live saves, in this or another process, are left alone. Later saves
// of the target in the same process do not read the folder again.
//
// A symbolic link at `path` is followed, link by link, to the name it leads to: the file there
// is replaced or, for a dangling link, created, and the links stay links. A chain of more links
// than the system follows (a loop) is OSError "Too many levels of symbolic links (os error
// 40): '{path}'" and touches nothing. An existing device, pipe or socket is written into
// instead, never replaced. An existing file's permission bits are kept. A path holding a NUL
// byte is refused (ValueError). File-system failures are OSError "{description} (os error
// {errno})".
//
// A system call that a signal interrupts (EINTR: a pipe without a reader, a slow device) is
// made again, after the interrupt check (set_interrupt_check) has had its say: the extension's
// check raises a pending Ctrl-C as KeyboardInterrupt, which abandons the write like any other
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace merova {

class AtomicFile {
 public:
  // `unnamed` false always writes under a temporary name (the route of file systems without
  // unnamed files; tests take it to check it).
  explicit AtomicFile(const std::string& path, bool unnamed = true);
  ~AtomicFile();  // abandons an uncommitted file: nothing of it remains
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `bytes` (unbuffered: callers that write small pieces buffer them).
  void write(std::span<const std::uint8_t> bytes);
  void write(const void* data, std::size_t size) {
    write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
  }
  // Flushes the content to disk and gives it the target's name.
  void commit();

 private:
  void start(const std::string& path, bool unnamed);  // the constructor's work
  void open_named();
  void link_unnamed();
  void abandon() noexcept;

  std::string target_;          // the file replaced (links at the path followed)
  std::string dir_;             // the target's directory, "" for the working directory
  std::string base_;            // the target's name in it
  std::size_t name_max_ = 255;  // the longest name the directory takes, in bytes
  std::string temp_;            // the temporary name while it exists, else ""
  int fd_ = -1;
  bool in_place_ = false;  // writing into a device, pipe or socket
  bool unnamed_ = false;   // the content has no name yet
  bool committed_ = false;
  unsigned existing_mode_ = 0;  // permission bits of the file replaced, when there was one
  bool had_mode_ = false;
};

// The check run when a signal interrupts a system call of these functions, before the call
// is made again: it may throw to stop the operation (the extension sets one, once, that runs
// the pending signal handlers and throws a KeyboardInterrupt). Without one the call is simply
// made again.
using InterruptCheck = void (*)();
void set_interrupt_check(InterruptCheck check);

// Runs the interrupt check, if one is set: for readers of their own that meet EINTR.
void run_interrupt_check();

// Opens `path` read-only (interrupted opens made again); OSError on failure.
int open_for_reading(const std::string& path);

// Writes `parts`, one after the other, as the new content of `path` (an AtomicFile).
void write_file_atomically(const std::string& path, std::initializer_list<std::span<const std::uint8_t>> parts);
inline void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  write_file_atomically(path, {bytes});
}

// Reads the file at `path` to its end through one open (OSError on failure). When
// `check_start` is given it is called once with the first `start_size` bytes as soon as they
// are in, so that a foreign source of unbounded length (/dev/zero, a pipe) can be refused
// before the rest is read; a file shorter than that is the caller's to check.
std::vector<std::uint8_t> read_whole_file(
    const std::string& path, std::size_t start_size = 0,
    const std::function<void(std::span<const std::uint8_t>)>& check_start = {});

}  // namespace merova
