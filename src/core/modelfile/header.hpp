// The model-file container: an 8-byte header ("MEROVA", the save-format version, the
// model kind) followed by the body, one state record encoded by body.hpp/archive.hpp.
// No padding, length field, checksum or compression; bytes after the record are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_io.hpp"

namespace merova {

class BodyWriter;

inline constexpr std::string_view kModelFileMagic = "MEROVA";
inline constexpr std::uint8_t kModelFileVersion = 1;
inline constexpr std::size_t kModelFileHeaderSize = 8;

// Model kinds, one code per class (and per record form of IdealPointTM). Codes 27 to 30
// are unused: no class writes or accepts them. The codes are part of the file format.
enum class ModelKind : std::uint8_t {
  Lda = 1,
  Dmr = 2,
  LabeledLda = 3,
  Sage = 4,
  Ctm = 5,
  Stm = 6,
  Sts = 7,
  Hdp = 8,
  Dtm = 9,
  SupervisedLda = 10,
  Pt = 11,
  Gsdmm = 12,
  SeededLda = 13,
  Top2Vec = 14,
  Bertopic = 15,
  Etm = 16,
  Prodlda = 17,
  Fastopic = 18,
  KeyAtm = 19,
  Pa = 20,
  Hlda = 21,
  Nmf = 22,
  Lsa = 23,
  CombinedTm = 24,
  ZeroShotTm = 25,
  Detm = 26,
  IdealPoint = 31,  // IdealPointTM, word-embedding form
  Wordfish = 32,
  IdealPointLda = 33,  // IdealPointTM, count form
  IdealPointSentence = 34,
  Tbip = 35,
  PartyEmbeddings = 36,
  TensorLda = 37,
  Btm = 38,
  PolylingualLda = 39,
  DiscLda = 40,
  Scholar = 41,
  Rtm = 42,
  Infoctm = 43,
  OnlineLda = 44,
  SemanticSignalSeparation = 45,
  FactorialLda = 46,
  GuidedNmf = 47,
  CorEx = 48,
  AuthorTopic = 49,
  MgLda = 50,
  TopicsOverTime = 51,
  GaussianLda = 52,
  Wordshoal = 53,
  TopicalNgrams = 54,
  KeyNmf = 55,
  Csatm = 56,
  ThreadTm = 57,
};

// Class name of a kind code ("IdealPointTM" for both 31 and 33); "unknown" for 0, 27 to 30
// and everything above 57. The returned text is static.
const char* model_kind_name(std::uint8_t code);
inline const char* model_kind_name(ModelKind kind) { return model_kind_name(static_cast<std::uint8_t>(kind)); }

// Appends the 8 header bytes for `kind`.
void write_model_header(BodyWriter& w, ModelKind kind);

// Checks the header of a whole file's bytes, in this order, each a ValueError:
//   fewer than 8 bytes or no "MEROVA": "not a merova model file (unrecognized header; file
//     may be corrupt or saved by an older version)";
//   version byte not 1: "unsupported save-format version {} (this build supports version 1)";
//   kind byte not among `accepted`: "file was saved by model {} but you are trying to load
//     it as {}" (the file's kind name, then the name of accepted[0]).
// Returns the file's kind.
ModelKind check_model_header(std::span<const std::uint8_t> file, std::span<const ModelKind> accepted);

// The bytes of a model file whose header has been checked.
struct ModelFile {
  ModelKind kind{};
  std::vector<std::uint8_t> bytes;  // the whole file, header included
  std::span<const std::uint8_t> body() const {
    return std::span<const std::uint8_t>(bytes).subspan(kModelFileHeaderSize);
  }
};

// Reads the whole file at `path` (OSError on failure) and checks its header.
ModelFile read_model_file(const std::string& path, ModelKind expected);
// The same for a class that accepts several kinds; a mismatch names accepted[0].
ModelFile read_model_file(const std::string& path, std::initializer_list<ModelKind> accepted);

// Writes the header for `kind` followed by `body` to `path` (complete before it takes the
// name: see file_io.hpp).
void write_model_file(const std::string& path, ModelKind kind, std::span<const std::uint8_t> body);

}  // namespace merova
