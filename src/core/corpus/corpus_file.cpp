/*
 * Saves a corpus to disk and loads it back in the little-endian layout given in the header. Saving
 * checks string sizes, counts and field lengths first, then sends the fields through Writer's
 * buffer into an AtomicFile and commits it last. Loading goes through Reader, which tracks how
 * many bytes the file still holds so that a document's length is tested before memory is sized
 * from it. The body is read front to back, then the trailer is located from the end of the same
 * open stream. A bad body throws, while an unreadable trailer is recorded beside the loaded
 * corpus.
 */
#include "core/corpus/corpus_file.hpp"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/error.hpp"
#include "core/base/file_io.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"  // utf8_error_text

namespace merova {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxString = 65535;
constexpr std::size_t kBufferSize = 8192;

// Without a fixed text the message comes from errno, so call this before anything else can change
// errno.
[[noreturn]] void os_failure(const char* fixed = nullptr) {
  if (fixed) throw Error(ErrorKind::OSError, fixed);
  throw_os_error(errno);
}

// --- writing -------------------------------------------------------------------------------

// The body through an 8192-byte buffer into the file being written.
class Writer {
 public:
  explicit Writer(AtomicFile& f) : f_(f) { buf_.reserve(kBufferSize); }
  void bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    // Flushing before a piece that would not fit keeps the output in order: with 8000 bytes held,
    // a 300-byte piece first sends out the 8000 and then starts a new buffer. A piece of 8192
    // bytes or more goes straight to the file, which is correct only because the buffer is empty
    // by then.
    if (buf_.size() + n > kBufferSize) flush();
    if (n >= kBufferSize) {
      f_.write(c, n);
      return;
    }
    buf_.insert(buf_.end(), c, c + n);
  }
  void u16(std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    bytes(b, 2);
  }
  void u32(std::uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 4);
  }
  void u64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 8);
  }
  void str(const std::string& s) {
    // The cast to 16 bits loses nothing because check_writable has already refused strings longer
    // than 65535 bytes.
    u16(static_cast<std::uint16_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // No destructor calls this, so the last partial buffer reaches the file only through an explicit
  // call.
  void flush() {
    if (!buf_.empty()) f_.write(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  AtomicFile& f_;
  std::vector<char> buf_;
};

void check_string(const char* what, std::size_t index, const std::string& s) {
  if (s.size() > kMaxString)
    throw_value_error(fmt("{} {} is {} bytes long; a corpus file stores at most {} bytes per string", what, index,
                          s.size(), kMaxString));
}

void check_count(const char* what, std::uint64_t n) {
  if (n > kMaxU32) throw_value_error(fmt("{} is {}; a corpus file stores counts up to {}", what, n, kMaxU32));
}

void check_writable(const Corpus& c) {
  check_count("the vocabulary size", c.vocabulary.size());
  check_count("the number of documents", c.docs.size());
  // The write loops index these vectors by word or by document, so unequal lengths would read past
  // an end. This is an InternalError because the record itself is inconsistent, unlike the limits
  // above, which a large corpus can exceed.
  if (c.doc_freqs.size() != c.vocabulary.size() || c.word_counts.size() != c.vocabulary.size() ||
      c.doc_names.size() != c.docs.size() || c.doc_labels.size() != c.docs.size())
    throw InternalError("corpus record fields disagree in length");
  for (std::size_t i = 0; i < c.vocabulary.size(); ++i) check_string("word", i, c.vocabulary[i]);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    check_string("the name of document", d, c.doc_names[d]);
    check_string("the label of document", d, c.doc_labels[d]);
    check_count("a document length", c.docs[d].size());
  }
}

// --- reading -------------------------------------------------------------------------------

class Reader {
 public:
  // The size is the budget for all later reads; for a pipe it is the largest 64-bit value, so
  // there only fread itself can detect the end.
  Reader(std::FILE* f, std::uint64_t size) : f_(f), remaining_(size) {}
  void bytes(void* p, std::size_t n) {
    if (n > remaining_) fail_short();
    char* c = static_cast<char*>(p);
    // A read that a signal interrupts (a pipe) goes on after the interrupt check.
    std::size_t got = std::fread(c, 1, n, f_);
    while (got < n) {
      // A short count without the error flag means end of file.
      if (!std::ferror(f_)) fail_short();
      if (errno != EINTR) os_failure();
      // The error flag is sticky: left set, it would make a later end of file look like a read
      // error.
      std::clearerr(f_);
      run_interrupt_check();
      got += std::fread(c + got, 1, n - got, f_);
    }
    remaining_ -= n;
  }
  std::uint16_t u16() {
    unsigned char b[2];
    bytes(b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::uint32_t u32() {
    unsigned char b[4];
    bytes(b, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  std::string str() {
    // The 16-bit length bounds the allocation at 65535 bytes even when the file is too short to
    // fill it.
    const std::uint16_t n = u16();
    std::string s(n, '\0');
    bytes(s.data(), n);
    const std::string err = utf8_error_text(s);
    if (!err.empty()) throw Error(ErrorKind::OSError, err);
    return s;
  }
  std::uint64_t remaining() const { return remaining_; }
  [[noreturn]] static void fail_short() { os_failure("failed to fill whole buffer"); }

 private:
  std::FILE* f_;
  std::uint64_t remaining_;
};

// Closes the stream on every way out of read_corpus_file, including the throws. The stream owns
// the descriptor once fdopen succeeds, so the descriptor is not closed separately.
struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

// Starts at the highest byte, so each shift makes room for the next lower one: bytes 2, 1, 0, 0,
// 0, 0, 0, 0 give 1 * 256 + 2 = 258.
std::uint64_t le64(const unsigned char* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Reads the metadata trailer, if any, through the open that read the body: a file renamed
// over the path meanwhile (a concurrent save) is never mixed in. `size` is the file's size
// when it is a regular file; other files (a pipe) have no trailer.
void read_trailer(std::FILE* f, std::optional<std::uint64_t> size, CorpusFileContents& out) {
  // A trailer needs 16 bytes for its length and magic alone; this test also keeps the subtractions
  // of 16 below from wrapping.
  if (!size || *size <= 15) return;
  unsigned char tail[16];
  if (fseeko(f, static_cast<off_t>(*size - 16), SEEK_SET) != 0 || std::fread(tail, 1, 16, f) != 16) {
    out.trailer_error = std::ferror(f) ? os_error_text(errno) : "failed to fill whole buffer";
    return;
  }
  // Other closing bytes mean that there is no trailer, which is not an error, so trailer_error
  // stays empty.
  if (std::memcmp(tail + 8, kMetadataMagic, 8) != 0) return;
  const std::uint64_t p = le64(tail);
  // Tested before the allocation and the second seek, which both rely on p. In a 1000-byte file
  // with p = 100 the metadata starts at 1000 - 16 - 100 = 884.
  if (p > *size - 16) {
    out.trailer_error = "metadata trailer length exceeds file size";
    return;
  }
  std::string data(static_cast<std::size_t>(p), '\0');
  if (fseeko(f, static_cast<off_t>(*size - 16 - p), SEEK_SET) != 0 ||
      std::fread(data.data(), 1, data.size(), f) != p) {
    out.trailer_error = std::ferror(f) ? os_error_text(errno) : "failed to fill whole buffer";
    return;
  }
  out.trailer = std::move(data);
}

}  // namespace

void write_corpus_file(const std::string& path, const Corpus& c, const std::string* trailer) {
  // Runs before the output is opened, so a refused corpus causes no file activity.
  check_writable(c);
  AtomicFile out(path);
  Writer w(out);
  w.bytes(kCorpusMagic, 4);
  w.u32(static_cast<std::uint32_t>(c.vocabulary.size()));
  w.u32(static_cast<std::uint32_t>(c.docs.size()));
  for (std::size_t i = 0; i < c.vocabulary.size(); ++i) {
    w.str(c.vocabulary[i]);
    w.u32(c.doc_freqs[i]);
    w.u32(c.word_counts[i]);
  }
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    w.str(c.doc_names[d]);
    w.str(c.doc_labels[d]);
    const auto& ids = c.docs[d];
    w.u32(static_cast<std::uint32_t>(ids.size()));
    // On a little-endian machine the ids in memory already have the file's byte order, so each
    // list is written in one piece; elsewhere each id is converted.
    if constexpr (std::endian::native == std::endian::little) {
      w.bytes(ids.data(), ids.size() * 4);
    } else {
      for (std::uint32_t id : ids) w.u32(id);
    }
  }
  // The length follows the metadata so that a reader can find the start by working back from the
  // end of the file.
  if (trailer) {
    w.bytes(trailer->data(), trailer->size());
    w.u64(trailer->size());
    w.bytes(kMetadataMagic, 8);
  }
  // Must come before the commit, or the file would take its final name without the bytes still in
  // the buffer.
  w.flush();
  out.commit();
}

CorpusFileContents read_corpus_file(const std::string& path) {
  const int fd = open_for_reading(path);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw_os_error(err);
  }
  FileCloser closer{f};
  std::setvbuf(f, nullptr, _IOFBF, kBufferSize);
  struct stat st;
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is renamed over.
  if (fstat(fileno(f), &st) != 0) os_failure();
  if (S_ISDIR(st.st_mode)) throw Error(ErrorKind::OSError, os_error_text(EISDIR));
  // A file that is not regular (a pipe) has no useful size; treat its length as unknown.
  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size)
                                                 : std::numeric_limits<std::uint64_t>::max();
  Reader r(f, size);
  char magic[4];
  r.bytes(magic, 4);
  if (std::memcmp(magic, kCorpusMagic, 4) != 0) {
    // The four bytes can be anything, so they are shown only if they are valid UTF-8, and as "?"
    // otherwise.
    const std::string got(magic, 4);
    const std::string shown = utf8_error_text(got).empty() ? got : "?";
    throw Error(ErrorKind::OSError,
                fmt("unrecognised corpus format (got {}, expected {}). Re-run preprocess to regenerate the corpus file.",
                    shown, kCorpusMagic));
  }
  CorpusFileContents out;
  Corpus& c = out.corpus;
  const std::uint32_t V = r.u32();
  const std::uint32_t D = r.u32();
  // Reserve no more than the rest of the file can hold (a word record is at least 10 bytes,
  // a document record at least 8).
  c.vocabulary.reserve(std::min<std::uint64_t>(V, r.remaining() / 10));
  c.doc_freqs.reserve(c.vocabulary.capacity());
  c.word_counts.reserve(c.vocabulary.capacity());
  for (std::uint32_t i = 0; i < V; ++i) {
    c.vocabulary.push_back(r.str());
    c.doc_freqs.push_back(r.u32());
    c.word_counts.push_back(r.u32());
  }
  // Computed after the words are read, so only bytes left for documents count: with D = 1000000
  // and 800 bytes left, room is reserved for 100.
  const std::uint64_t docs_room = std::min<std::uint64_t>(D, r.remaining() / 8);
  c.docs.reserve(docs_room);
  c.doc_names.reserve(docs_room);
  c.doc_labels.reserve(docs_room);
  for (std::uint32_t d = 0; d < D; ++d) {
    c.doc_names.push_back(r.str());
    c.doc_labels.push_back(r.str());
    const std::uint32_t n = r.u32();
    // Widened before multiplying, since 2^30 ids times 4 would wrap to 0 in 32 bits. The test
    // precedes the allocation, so a false length cannot demand memory that a regular file could
    // not fill.
    if (static_cast<std::uint64_t>(n) * 4 > r.remaining()) Reader::fail_short();
    std::vector<std::uint32_t> ids(n);
    r.bytes(ids.data(), static_cast<std::size_t>(n) * 4);
    if constexpr (std::endian::native != std::endian::little) {
      for (auto& id : ids) id = __builtin_bswap32(id);
    }
    // Enforces the Corpus rule that ids index the vocabulary; with V = 0 only empty documents
    // pass.
    for (std::uint32_t t = 0; t < n; ++t)
      if (ids[t] >= V)
        throw_value_error(fmt("corrupt corpus file: document {} holds word id {} but the vocabulary has {} words", d,
                              ids[t], V));
    c.docs.push_back(std::move(ids));
  }
  // Comes last because it moves the stream's position away from the body.
  read_trailer(f, S_ISREG(st.st_mode) ? std::optional<std::uint64_t>(size) : std::nullopt, out);
  return out;
}

}  // namespace merova
