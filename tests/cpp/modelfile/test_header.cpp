// The model-file container: kind names, header checks and whole-file reads and writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/header.hpp"
#include "support/temp_dir.hpp"

namespace modelfile_header_test {

using namespace merova;
using Bytes = std::vector<std::uint8_t>;
using test_support::TempDir;

namespace {

void put_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::pair<ErrorKind, std::string> error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  return {ErrorKind::SystemError, "<no error>"};
}

Bytes header(std::uint8_t version, std::uint8_t kind) { return Bytes{'M', 'E', 'R', 'O', 'V', 'A', version, kind}; }

const char* kUnrecognized =
    "not a merova model file (unrecognized header; file may be corrupt or saved by an older version)";

}  // namespace

TEST(ModelKinds, NameTable) {
  EXPECT_STREQ(model_kind_name(ModelKind::Lda), "LDA");
  EXPECT_STREQ(model_kind_name(ModelKind::Detm), "DETM");
  EXPECT_STREQ(model_kind_name(ModelKind::IdealPoint), "IdealPointTM");
  EXPECT_STREQ(model_kind_name(ModelKind::IdealPointLda), "IdealPointTM");
  EXPECT_STREQ(model_kind_name(ModelKind::IdealPointSentence), "IdealPointSentenceTM");
  EXPECT_STREQ(model_kind_name(ModelKind::SemanticSignalSeparation), "SemanticSignalSeparation");
  EXPECT_STREQ(model_kind_name(ModelKind::FactorialLda), "FactorialLDA");
  EXPECT_STREQ(model_kind_name(ModelKind::TopicalNgrams), "TopicalNGrams");
  EXPECT_STREQ(model_kind_name(ModelKind::ThreadTm), "ThreadTM");
  // The unused codes, and the first code after the highest.
  int after_last = 0;
  for (const ModelKindRow& row : kModelKinds) after_last = std::max(after_last, row.code + 1);
  for (int code : {0, 27, 28, 29, 30, after_last, 200, 255})
    EXPECT_STREQ(model_kind_name(std::uint8_t(code)), "unknown");
  // 53 codes carry a name; 52 distinct class names (IdealPointTM has two kinds).
  std::set<std::string> names;
  int named = 0;
  for (int code = 1; code <= 57; ++code) {
    const std::string n = model_kind_name(std::uint8_t(code));
    if (n != "unknown") {
      ++named;
      names.insert(n);
    }
  }
  EXPECT_EQ(named, 53);
  EXPECT_EQ(names.size(), 52u);
}

// The kind list is the file format: each row's code is unique, its enumerator holds that code,
// and the name is the class name messages show; the only holes are the unused codes 27 to 30.
TEST(ModelKinds, ListRowsAreUniqueAndNamed) {
  std::set<int> codes;
  for (const ModelKindRow& row : kModelKinds) {
    EXPECT_TRUE(codes.insert(row.code).second) << int(row.code);
    EXPECT_EQ(static_cast<std::uint8_t>(row.kind), row.code);
    EXPECT_STREQ(model_kind_name(row.code), row.name);
    EXPECT_STREQ(model_kind_name(row.kind), row.name);
  }
  std::set<int> holes;
  for (int code = 1; code <= *codes.rbegin(); ++code)
    if (!codes.count(code)) holes.insert(code);
  EXPECT_EQ(holes, (std::set<int>{27, 28, 29, 30}));
  // Codes and names as files written so far hold them.
  const std::pair<int, const char*> stored[] = {
      {1, "LDA"},           {2, "DMR"},         {13, "SeededLDA"},      {15, "BERTopic"},
      {18, "FASTopic"},     {19, "KeyATM"},     {26, "DETM"},           {31, "IdealPointTM"},
      {32, "Wordfish"},     {33, "IdealPointTM"}, {34, "IdealPointSentenceTM"}, {43, "InfoCTM"},
      {44, "OnlineLDA"},    {48, "CorEx"},      {50, "MGLDA"},          {54, "TopicalNGrams"},
      {56, "CSATM"},        {57, "ThreadTM"},
  };
  for (const auto& [code, name] : stored) EXPECT_STREQ(model_kind_name(std::uint8_t(code)), name) << code;
  EXPECT_EQ(static_cast<int>(ModelKind::SeededLda), 13);
  EXPECT_EQ(static_cast<int>(ModelKind::IdealPointLda), 33);
  EXPECT_EQ(static_cast<int>(ModelKind::ThreadTm), 57);
}

// A row that reuses a code, or takes 0, fails the build through this check.
TEST(ModelKinds, UniquenessCheckRefusesASharedOrZeroCode) {
  using K = ModelKind;
  const ModelKindRow fresh[] = {{1, K::Lda, "LDA"}, {44, K::OnlineLda, "OnlineLDA"}, {2, K::Dmr, "DMR"}};
  const ModelKindRow shared_first[] = {{1, K::Lda, "LDA"}, {2, K::Dmr, "DMR"}, {1, K::Lda, "New"}};
  const ModelKindRow shared_late[] = {{3, K::Lda, "LDA"}, {5, K::Ctm, "CTM"}, {7, K::Sts, "STS"}, {5, K::Ctm, "New"}};
  const ModelKindRow zero[] = {{1, K::Lda, "LDA"}, {0, K::Lda, "New"}};
  EXPECT_TRUE(kind_codes_unique(fresh));
  EXPECT_TRUE(kind_codes_unique(std::span<const ModelKindRow>()));
  EXPECT_FALSE(kind_codes_unique(shared_first));
  EXPECT_FALSE(kind_codes_unique(shared_late));
  EXPECT_FALSE(kind_codes_unique(zero));
  EXPECT_TRUE(kind_codes_unique(kModelKinds));
}

TEST(ModelHeader, ChecksInOrder) {
  const ModelKind lda[] = {ModelKind::Lda};
  auto check = [&](const Bytes& file, std::span<const ModelKind> accepted = {}) {
    if (accepted.empty()) accepted = lda;
    return error_of([&] { check_model_header(file, accepted); });
  };
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes short_file = header(1, 1);
    short_file.resize(n);
    EXPECT_EQ(check(short_file).second, kUnrecognized) << n;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    Bytes bad = header(1, 1);
    bad[i] ^= 0x20;
    EXPECT_EQ(check(bad), std::make_pair(ErrorKind::ValueError, std::string(kUnrecognized))) << i;
  }
  EXPECT_EQ(check(header(2, 6)).second, "unsupported save-format version 2 (this build supports version 1)");
  EXPECT_EQ(check(header(0, 1)).second, "unsupported save-format version 0 (this build supports version 1)");
  const ModelKind stm[] = {ModelKind::Stm};
  EXPECT_EQ(check(header(1, 1), stm).second, "file was saved by model LDA but you are trying to load it as STM");
  for (int kind : {0, 28, 200})
    EXPECT_EQ(check(header(1, std::uint8_t(kind))).second,
              "file was saved by model unknown but you are trying to load it as LDA");
  EXPECT_EQ(check(header(1, 46)).second, "file was saved by model FactorialLDA but you are trying to load it as LDA");
  const ModelKind zero_shot[] = {ModelKind::ZeroShotTm};
  EXPECT_EQ(check(header(1, 24), zero_shot).second,
            "file was saved by model CombinedTM but you are trying to load it as ZeroShotTM");
  // A class that accepts two kinds names its first one.
  const ModelKind ideal[] = {ModelKind::IdealPoint, ModelKind::IdealPointLda};
  EXPECT_EQ(check(header(1, 32), ideal).second,
            "file was saved by model Wordfish but you are trying to load it as IdealPointTM");
  EXPECT_EQ(check_model_header(header(1, 33), ideal), ModelKind::IdealPointLda);
  EXPECT_EQ(check_model_header(header(1, 31), ideal), ModelKind::IdealPoint);
}

TEST(ModelFileIo, WriteAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("m.bin");
  const Bytes body{1, 2, 3};
  write_model_file(path, ModelKind::Gsdmm, body);
  EXPECT_EQ(read_whole_file(path), (Bytes{'M', 'E', 'R', 'O', 'V', 'A', 1, 12, 1, 2, 3}));
  const ModelFile f = read_model_file(path, ModelKind::Gsdmm);
  EXPECT_EQ(f.kind, ModelKind::Gsdmm);
  EXPECT_EQ(Bytes(f.body().begin(), f.body().end()), body);
  EXPECT_EQ(error_of([&] { read_model_file(path, ModelKind::Lda); }).second,
            "file was saved by model GSDMM but you are trying to load it as LDA");
  // Overwriting replaces the file whole and leaves no temporary file behind.
  write_model_file(path, ModelKind::Lda, Bytes{});
  EXPECT_EQ(read_whole_file(path).size(), 8u);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"m.bin"});
}

TEST(ModelFileIo, RecordsThroughFiles) {
  TempDir dir;
  const std::string path = dir.file("r.bin");
  const std::vector<std::string> record{"a", "bc"};
  save_model_file(path, ModelKind::Lsa, record);
  EXPECT_EQ(read_whole_file(path).size(), 8 + 8 + 9 + 10u);
  EXPECT_EQ(load_model_file<std::vector<std::string>>(path, ModelKind::Lsa), record);
  // Extra bytes after the record are ignored.
  Bytes extended = read_whole_file(path);
  extended.push_back(0xEE);
  put_file(path, extended);
  EXPECT_EQ(load_model_file<std::vector<std::string>>(path, ModelKind::Lsa), record);
  // A right header followed by nothing.
  put_file(path, header(1, 23));
  const auto [kind, message] = error_of([&] { load_model_file<std::vector<std::string>>(path, ModelKind::Lsa); });
  EXPECT_EQ(kind, ErrorKind::ValueError);
  EXPECT_EQ(message, "not a valid merova model file: io error: unexpected end of file");
}

TEST(ModelFileIo, SavingThroughALinkReplacesItsTarget) {
  TempDir dir;
  write_model_file(dir.file("real.bin"), ModelKind::Lda, Bytes{1});
  ASSERT_EQ(::symlink("real.bin", dir.file("link.bin").c_str()), 0);
  write_model_file(dir.file("link.bin"), ModelKind::Lda, Bytes{2, 3});
  EXPECT_EQ(read_whole_file(dir.file("real.bin")).size(), 10u);
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("link.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ModelFileIo, OsErrors) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { read_model_file(dir.file("missing"), ModelKind::Lda); }),
            std::make_pair(ErrorKind::OSError, std::string("No such file or directory (os error 2)")));
  EXPECT_EQ(error_of([&] { read_whole_file(dir.path); }),
            std::make_pair(ErrorKind::OSError, std::string("Is a directory (os error 21)")));
  EXPECT_EQ(error_of([&] { write_model_file(dir.file("no/such/dir"), ModelKind::Lda, Bytes{}); }),
            std::make_pair(ErrorKind::OSError, std::string("No such file or directory (os error 2)")));
  // The target is a directory: the rename fails and the temporary file is removed.
  ::mkdir(dir.file("sub").c_str(), 0755);
  EXPECT_EQ(error_of([&] { write_model_file(dir.file("sub"), ModelKind::Lda, Bytes{}); }).first, ErrorKind::OSError);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"sub"});
}

// A NUL byte would cut the path short at the system call, so that another file is read or
// replaced; such a path is refused before any file is touched.
TEST(ModelFileIo, PathsWithANulByteAreRefused) {
  TempDir dir;
  write_model_file(dir.file("a"), ModelKind::Lda, Bytes{1});
  const std::string cut = dir.file("a") + std::string(1, '\0') + "b";
  const auto refused = std::make_pair(ErrorKind::ValueError, std::string("embedded null byte"));
  EXPECT_EQ(error_of([&] { read_model_file(cut, ModelKind::Lda); }), refused);
  EXPECT_EQ(error_of([&] { read_whole_file(cut); }), refused);
  EXPECT_EQ(error_of([&] { write_model_file(cut, ModelKind::Lda, Bytes{2, 3}); }), refused);
  EXPECT_EQ(error_of([&] { write_file_atomically(cut, Bytes{2, 3}); }), refused);
  EXPECT_EQ(read_whole_file(dir.file("a")).size(), 9u);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"a"});
}

// A save to a device or pipe writes into it: a rename over /dev/null would replace the
// device with a regular file.
TEST(ModelFileIo, ADeviceOrPipeIsWrittenIntoNotReplaced) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is open (without waiting for a writer) before the save, and the bytes fit
  // in the pipe's buffer, so the save returns before they are read.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  write_model_file(fifo, ModelKind::Gsdmm, Bytes{1, 2, 3});
  Bytes received;
  std::uint8_t buf[64];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
  ::close(reader);
  EXPECT_EQ(received, (Bytes{'M', 'E', 'R', 'O', 'V', 'A', 1, 12, 1, 2, 3}));
  std::set<std::string> expected{"fifo"};
  // A null device of the test's own (only where device nodes can be made, as root).
  const std::string null = dir.file("null");
  if (::mknod(null.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    write_model_file(null, ModelKind::Lda, Bytes{4});
    write_file_atomically(null, Bytes{5});
    expected.insert("null");
  }
  for (const std::string& name : expected) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(dir.entries(), expected);
}

// A source that never ends (/dev/zero, a pipe) is refused by its header without being read
// to the end: here the writer still holds the pipe open when the refusal comes.
TEST(ModelFileIo, AForeignHeaderIsRefusedBeforeTheRestIsRead) {
  EXPECT_EQ(error_of([&] { read_model_file("/dev/zero", ModelKind::Lda); }),
            std::make_pair(ErrorKind::ValueError, std::string(kUnrecognized)));
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::mutex m;
  std::condition_variable cv;
  bool refused = false, writer_still_open = false;
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const Bytes junk(4096, 'x');
    (void)!::write(fd, junk.data(), junk.size());
    std::unique_lock lock(m);
    writer_still_open = cv.wait_for(lock, std::chrono::seconds(60), [&] { return refused; });
    ::close(fd);
  });
  const auto err = error_of([&] { read_model_file(fifo, ModelKind::Lda); });
  {
    std::lock_guard lock(m);
    refused = true;
  }
  cv.notify_all();
  writer.join();
  EXPECT_EQ(err, std::make_pair(ErrorKind::ValueError, std::string(kUnrecognized)));
  EXPECT_TRUE(writer_still_open);
}

TEST(ModelFileIo, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("keep.bin");
  write_model_file(path, ModelKind::Lda, Bytes(100, 7));
  ::chmod(path.c_str(), 0640);
  const Bytes before = read_whole_file(path);
  // A file-size limit makes the write fail part-way (as a full disk would).
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto err = error_of([&] { write_model_file(path, ModelKind::Lda, Bytes(100000, 9)); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, std::make_pair(ErrorKind::OSError, std::string("File too large (os error 27)")));
  EXPECT_EQ(read_whole_file(path), before);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"keep.bin"});
  // A successful save keeps the permission bits of the file it replaces.
  write_model_file(path, ModelKind::Lda, Bytes{});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace modelfile_header_test
