#include "core/modelfile/header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"

namespace merova {

const char* model_kind_name(std::uint8_t code) {
  static const char* const names[57] = {
      "LDA",          "DMR",        "LabeledLDA",    "SAGE",        "CTM",
      "STM",          "STS",        "HDP",           "DTM",         "SupervisedLDA",
      "PT",           "GSDMM",      "SeededLDA",     "Top2Vec",     "BERTopic",
      "ETM",          "ProdLDA",    "FASTopic",      "KeyATM",      "PA",
      "HLDA",         "NMF",        "LSA",           "CombinedTM",  "ZeroShotTM",
      "DETM",         "unknown",    "unknown",       "unknown",     "unknown",
      "IdealPointTM", "Wordfish",   "IdealPointTM",  "IdealPointSentenceTM", "TBIP",
      "PartyEmbeddings", "TensorLDA", "BTM",         "PolylingualLDA", "DiscLDA",
      "Scholar",      "RTM",        "InfoCTM",       "OnlineLDA",   "SemanticSignalSeparation",
      "FactorialLDA", "GuidedNMF",  "CorEx",         "AuthorTopic", "MGLDA",
      "TopicsOverTime", "GaussianLDA", "Wordshoal",  "TopicalNGrams", "KeyNMF",
      "CSATM",        "ThreadTM",
  };
  if (code == 0 || code > 57) return "unknown";
  return names[code - 1];
}

void write_model_header(BodyWriter& w, ModelKind kind) {
  w.write_bytes(reinterpret_cast<const std::uint8_t*>(kModelFileMagic.data()), kModelFileMagic.size());
  w.write_u8(kModelFileVersion);
  w.write_u8(static_cast<std::uint8_t>(kind));
}

ModelKind check_model_header(std::span<const std::uint8_t> file, std::span<const ModelKind> accepted) {
  ensure(!accepted.empty(), "check_model_header: no accepted kind");
  if (file.size() < kModelFileHeaderSize ||
      std::memcmp(file.data(), kModelFileMagic.data(), kModelFileMagic.size()) != 0)
    throw_value_error(
        "not a merova model file (unrecognized header; file may be corrupt or saved by an older version)");
  const std::uint8_t version = file[6];
  if (version != kModelFileVersion)
    throw_value_error(fmt("unsupported save-format version {} (this build supports version {})", version,
                          kModelFileVersion));
  const std::uint8_t code = file[7];
  for (ModelKind k : accepted)
    if (static_cast<std::uint8_t>(k) == code) return k;
  throw_value_error(fmt("file was saved by model {} but you are trying to load it as {}", model_kind_name(code),
                        model_kind_name(accepted.front())));
}

ModelFile read_model_file(const std::string& path, ModelKind expected) {
  return read_model_file(path, {expected});
}

ModelFile read_model_file(const std::string& path, std::initializer_list<ModelKind> accepted) {
  ModelFile file;
  file.bytes = read_whole_file(path);
  file.kind = check_model_header(file.bytes, std::span<const ModelKind>(accepted.begin(), accepted.size()));
  return file;
}

namespace {

// Closes a descriptor and removes a temporary file unless released.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The system calls end a path at its first NUL, so "a\0b" would name the file "a": refused
// as Python's own file functions refuse it.
void check_no_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw_value_error("embedded null byte");
}

// Saving through a symbolic link replaces the file it points to, as writing in place would.
std::string resolve_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

void write_parts_atomically(const std::string& target, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The temporary file sits in the target's directory so that the rename stays within one
  // file system; its name is unique per process and call.
  static std::atomic<std::uint64_t> counter{0};
  check_no_nul(target);
  const std::string path = resolve_link(target);
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  TempFile tmp;
  for (int attempt = 0;; ++attempt) {
    tmp.path = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (tmp.fd >= 0) break;
    const int err = errno;
    if (err == EEXIST && attempt < 100) continue;
    tmp.path.clear();  // nothing was created
    throw_os_error(err);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(tmp.fd, st.st_mode & 07777);
  for (auto part : parts) write_all(tmp.fd, part);
  if (::fsync(tmp.fd) != 0) throw_os_error(errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) throw_os_error(errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw_os_error(errno);
  tmp.keep = true;
}

}  // namespace

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  write_parts_atomically(path, {bytes});
}

void write_model_file(const std::string& path, ModelKind kind, std::span<const std::uint8_t> body) {
  BodyWriter header(kModelFileHeaderSize);
  write_model_header(header, kind);
  write_parts_atomically(path, {header.bytes(), body});
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
  check_no_nul(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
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
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace merova
