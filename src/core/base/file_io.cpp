#include "core/base/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/base/error.hpp"

namespace merova {

namespace {

std::atomic<InterruptCheck> interrupt_check{nullptr};

// Runs `call` (a system call returning a negative value and setting errno on failure) until it
// does not fail with EINTR, running the interrupt check before each new try. Returns the last
// result, errno as the call left it.
template <class Call>
auto retry_interrupted(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    run_interrupt_check();
  }
}

// As many links as the system follows in one path before it reports a loop.
constexpr int kMaxLinks = 40;

std::string read_link(const std::string& path, std::size_t size_hint) {
  std::string out(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
    if (n < 0) throw_os_error(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// The name a save of `path` writes: a symbolic link at `path` is followed, link by link (a
// relative target read against the folder of its link), to the first name that is not a link,
// whether a file is there or not. So saving through a link replaces the file it points to, as
// writing in place would, and a dangling link gets its target made; the links stay as they
// are. Names that cannot be examined are returned as they are: creating the file reports them.
std::string follow_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops == kMaxLinks) throw Error(ErrorKind::OSError, os_error_text(ELOOP) + ": '" + path + "'");
    std::string target = read_link(current, static_cast<std::size_t>(st.st_size));
    const std::size_t slash = current.rfind('/');
    current = target.starts_with('/') || slash == std::string::npos ? std::move(target)
                                                                     : current.substr(0, slash + 1) + target;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The temporary name of a target `base` in a folder whose names hold at most `name_max`
// bytes, with `suffix` ".tmp-{pid}-{n}": ".{base}{suffix}", or where that is too long, the
// longest start of `base` that fits and ends at a character boundary in place of `base`.
std::string temporary_name(const std::string& base, std::size_t name_max, std::string_view suffix) {
  const std::size_t room = name_max > suffix.size() + 1 ? name_max - suffix.size() - 1 : 0;
  std::size_t keep = base.size();
  if (keep > room) {
    keep = room;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(1 + keep + suffix.size());
  out.append(".").append(base, 0, keep).append(suffix);
  return out;
}

// The names of the temporaries of a target `base`: the names temporary_name gives it (this
// writer's, and the model files' of earlier versions), or "{base}.tmp{pid}.{8 hex digits}" (the
// corpus files' of earlier versions). A cut name may also be the whole name of a temporary of
// the target whose name is the cut start: removing one is still right, as only temporaries
// that no writer holds are removed.
struct TemporaryNames {
  const std::string& base;
  std::size_t name_max;
  std::string plain;  // "{base}.tmp"

  TemporaryNames(const std::string& b, std::size_t max) : base(b), name_max(max), plain(b + ".tmp") {}

  bool match(std::string_view name) const {
    const std::size_t tmp = name.rfind(".tmp-");
    if (name.starts_with('.') && tmp != std::string_view::npos && tmp >= 1) {
      const std::string_view rest = name.substr(tmp + 5);
      const std::size_t dash = rest.find('-');
      if (dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1)) &&
          name == temporary_name(base, name_max, name.substr(tmp)))
        return true;
    }
    if (!name.starts_with(plain)) return false;
    const std::string_view rest = name.substr(plain.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot))) return false;
    const std::string_view hex = rest.substr(dot + 1);
    if (hex.size() != 8) return false;
    for (char c : hex)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  }
};

// Removes the temporaries of `base` in `dir` that no writer holds: a writer holds the lock of
// its temporary for as long as the name exists, so one whose lock can be taken was left by a
// save that died. The name is removed only while it still names the file whose lock was taken.
void remove_stale_temporaries(const std::string& dir, const std::string& base, std::size_t name_max) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;  // the save itself reports an unusable directory
  const int dfd = ::dirfd(d);
  const TemporaryNames temporaries(base, name_max);
  while (const dirent* e = ::readdir(d)) {
    if (!temporaries.match(e->d_name)) continue;
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      (void)::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

// Whether this is the process's first save of the target `base` in the directory `dir`: only
// that save reads the directory for stale temporaries, so that saving again and again into a
// folder of many files does not read the whole folder each time. A directory is known by its
// device, inode and birth time (a folder removed and made anew may reuse the inode); where the
// file system keeps no birth time every save is a first one. A forked child is a process of
// its own.
bool first_save_of(const std::string& dir, const std::string& base) {
  struct statx st;
  if (::statx(AT_FDCWD, dir.empty() ? "." : dir.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0 ||
      !(st.stx_mask & STATX_BTIME))
    return true;
  static std::mutex lock;
  static pid_t owner = 0;
  static std::unordered_set<std::string> saved;
  const std::string key = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + ":" +
                          std::to_string(st.stx_ino) + ":" + std::to_string(st.stx_btime.tv_sec) + "." +
                          std::to_string(st.stx_btime.tv_nsec) + "/" + base;
  std::lock_guard<std::mutex> hold(lock);
  if (owner != ::getpid()) {
    saved.clear();
    owner = ::getpid();
  }
  return saved.insert(key).second;
}

std::string next_temporary_name(const std::string& base, std::size_t name_max) {
  static std::atomic<std::uint64_t> counter{0};
  return temporary_name(base, name_max,
                        ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

// The longest name, in bytes, that the folder `dir` accepts.
std::size_t name_limit(const std::string& dir) {
  const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// Whether an unnamed file can be linked in: the link goes through /proc/self/fd.
bool can_link_unnamed() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

}  // namespace

void set_interrupt_check(InterruptCheck check) { interrupt_check.store(check); }

void run_interrupt_check() {
  if (const InterruptCheck check = interrupt_check.load()) check();
}

int open_for_reading(const std::string& path) {
  const char* name = system_path(path);
  const int fd = retry_interrupted([&] { return ::open(name, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) throw_os_error(errno);
  return fd;
}

AtomicFile::AtomicFile(const std::string& path, bool unnamed) {
  // A constructor that throws runs no destructor: what was made so far is abandoned here.
  try {
    start(path, unnamed);
  } catch (...) {
    abandon();
    throw;
  }
}

void AtomicFile::start(const std::string& path, bool unnamed) {
  target_ = follow_links(system_path(path));
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      // A device, pipe or socket is written into, never replaced: a rename over /dev/null
      // would put a regular file in the device's place. A pipe without a reader keeps the open
      // waiting for one, as any writer's would.
      fd_ = retry_interrupted([&] { return ::open(target_.c_str(), O_WRONLY | O_CLOEXEC); });
      if (fd_ < 0) throw_os_error(errno);
      in_place_ = true;
      return;
    }
    if (S_ISREG(st.st_mode)) {
      existing_mode_ = st.st_mode & 07777;
      had_mode_ = true;
    }
  }
  const std::size_t slash = target_.rfind('/');
  dir_ = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  base_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (base_.empty()) throw_os_error(::stat(target_.c_str(), &st) == 0 ? EISDIR : ENOENT);  // "" or "dir/"
  name_max_ = name_limit(dir_);
  if (first_save_of(dir_, base_)) remove_stale_temporaries(dir_, base_, name_max_);
  if (unnamed && can_link_unnamed()) {
    const char* dir = dir_.empty() ? "." : dir_.c_str();
    fd_ = retry_interrupted([&] { return ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd_ >= 0) {
      unnamed_ = true;
      // Taken now, held until the file is closed: guards the temporary name it may get.
      (void)retry_interrupted([&] { return ::flock(fd_, LOCK_EX); });
    }
  }
  if (fd_ < 0) open_named();
  if (had_mode_) (void)::fchmod(fd_, existing_mode_);
}

void AtomicFile::open_named() {
  for (int attempt = 0;; ++attempt) {
    const std::string path = dir_ + next_temporary_name(base_, name_max_);
    const int fd =
        retry_interrupted([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST && attempt < 100) continue;
      throw_os_error(err);
    }
    fd_ = fd;
    temp_ = path;  // from here on, a failure (an interrupt) removes it
    // Another save's clean-up may have taken the lock of the new, still unlocked name and
    // removed it: then the name is gone, and another one is tried. Where the file system has
    // no locks, nothing is ever removed as stale, and the name is kept unlocked.
    struct stat held, named;
    const bool unlocked = retry_interrupted([&] { return ::flock(fd, LOCK_EX); }) != 0;
    if (unlocked || (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                     named.st_ino == held.st_ino))
      return;
    temp_.clear();
    fd_ = -1;
    ::close(fd);
    if (attempt >= 100) throw_os_error(EEXIST);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) abandon();
}

void AtomicFile::abandon() noexcept {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) {
  ensure(fd_ >= 0 && !committed_, "AtomicFile: write after commit");
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd_, p, left); });
    if (n < 0) throw_os_error(errno);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AtomicFile::link_unnamed() {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  // No file at the target: the content takes the name in one step.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  if (errno != EEXIST) throw_os_error(errno);
  // A file to replace: a name of its own first (under the lock), then the rename over it.
  for (int attempt = 0;; ++attempt) {
    const std::string path = dir_ + next_temporary_name(base_, name_max_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = path;
      break;
    }
    if (errno != EEXIST || attempt >= 100) throw_os_error(errno);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_os_error(errno);
  temp_.clear();
}

void AtomicFile::commit() {
  ensure(fd_ >= 0 && !committed_, "AtomicFile: commit twice");
  if (!in_place_) {
    // Some file systems cannot flush some files (EINVAL): the content is complete all the same.
    if (retry_interrupted([&] { return ::fsync(fd_); }) != 0 && errno != EINVAL) throw_os_error(errno);
    if (unnamed_) {
      link_unnamed();
    } else {
      if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_os_error(errno);
      temp_.clear();
    }
  }
  const int fd = fd_;
  fd_ = -1;
  committed_ = true;
  // An interrupted close has closed the file all the same (and the content is in place).
  if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
}

void write_file_atomically(const std::string& path, std::initializer_list<std::span<const std::uint8_t>> parts) {
  AtomicFile out(path);
  for (auto part : parts) out.write(part);
  out.commit();
}

std::vector<std::uint8_t> read_whole_file(const std::string& path, std::size_t start_size,
                                          const std::function<void(std::span<const std::uint8_t>)>& check_start) {
  const int fd = open_for_reading(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(errno);
  std::vector<std::uint8_t> out;
  // The size is only a hint (the file may change while it is read): read until end of file.
  std::size_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  out.resize(cap);
  std::size_t used = 0;
  bool checked = !check_start;
  for (;;) {
    if (!checked && used >= start_size) {
      check_start(std::span<const std::uint8_t>(out.data(), used));
      checked = true;
    }
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = retry_interrupted([&] { return ::read(fd, out.data() + used, out.size() - used); });
    if (n < 0) throw_os_error(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace merova
