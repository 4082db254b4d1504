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

// Model kinds, one row per class (and per record form of IdealPointTM): the code the file's
// eighth byte holds, the enumerator, and the class name that messages show. The enum and
// `model_kind_name` are both made from this list. The codes are part of the file format: never
// renumber a row; a new class takes the next free code at the end. Codes 27 to 30 are unused:
// no class writes or accepts them. IdealPointTM has two rows: 31 for its word-embedding form,
// 33 for its count form.
#define MEROVA_MODEL_KINDS(X)                                 \
  X(1, Lda, "LDA")                                            \
  X(2, Dmr, "DMR")                                            \
  X(3, LabeledLda, "LabeledLDA")                              \
  X(4, Sage, "SAGE")                                          \
  X(5, Ctm, "CTM")                                            \
  X(6, Stm, "STM")                                            \
  X(7, Sts, "STS")                                            \
  X(8, Hdp, "HDP")                                            \
  X(9, Dtm, "DTM")                                            \
  X(10, SupervisedLda, "SupervisedLDA")                       \
  X(11, Pt, "PT")                                             \
  X(12, Gsdmm, "GSDMM")                                       \
  X(13, SeededLda, "SeededLDA")                               \
  X(14, Top2Vec, "Top2Vec")                                   \
  X(15, Bertopic, "BERTopic")                                 \
  X(16, Etm, "ETM")                                           \
  X(17, Prodlda, "ProdLDA")                                   \
  X(18, Fastopic, "FASTopic")                                 \
  X(19, KeyAtm, "KeyATM")                                     \
  X(20, Pa, "PA")                                             \
  X(21, Hlda, "HLDA")                                         \
  X(22, Nmf, "NMF")                                           \
  X(23, Lsa, "LSA")                                           \
  X(24, CombinedTm, "CombinedTM")                             \
  X(25, ZeroShotTm, "ZeroShotTM")                             \
  X(26, Detm, "DETM")                                         \
  X(31, IdealPoint, "IdealPointTM")                           \
  X(32, Wordfish, "Wordfish")                                 \
  X(33, IdealPointLda, "IdealPointTM")                        \
  X(34, IdealPointSentence, "IdealPointSentenceTM")           \
  X(35, Tbip, "TBIP")                                         \
  X(36, PartyEmbeddings, "PartyEmbeddings")                   \
  X(37, TensorLda, "TensorLDA")                               \
  X(38, Btm, "BTM")                                           \
  X(39, PolylingualLda, "PolylingualLDA")                     \
  X(40, DiscLda, "DiscLDA")                                   \
  X(41, Scholar, "Scholar")                                   \
  X(42, Rtm, "RTM")                                           \
  X(43, Infoctm, "InfoCTM")                                   \
  X(44, OnlineLda, "OnlineLDA")                               \
  X(45, SemanticSignalSeparation, "SemanticSignalSeparation") \
  X(46, FactorialLda, "FactorialLDA")                         \
  X(47, GuidedNmf, "GuidedNMF")                               \
  X(48, CorEx, "CorEx")                                       \
  X(49, AuthorTopic, "AuthorTopic")                           \
  X(50, MgLda, "MGLDA")                                       \
  X(51, TopicsOverTime, "TopicsOverTime")                     \
  X(52, GaussianLda, "GaussianLDA")                           \
  X(53, Wordshoal, "Wordshoal")                               \
  X(54, TopicalNgrams, "TopicalNGrams")                       \
  X(55, KeyNmf, "KeyNMF")                                     \
  X(56, Csatm, "CSATM")                                       \
  X(57, ThreadTm, "ThreadTM")

enum class ModelKind : std::uint8_t {
#define MEROVA_MODEL_KIND_ENUMERATOR(code, kind, name) kind = code,
  MEROVA_MODEL_KINDS(MEROVA_MODEL_KIND_ENUMERATOR)
#undef MEROVA_MODEL_KIND_ENUMERATOR
};

// The list as data: each kind with its code and class name, in code order.
struct ModelKindRow {
  std::uint8_t code;
  ModelKind kind;
  const char* name;
};
inline constexpr ModelKindRow kModelKinds[] = {
#define MEROVA_MODEL_KIND_ROW(code, kind, name) {code, ModelKind::kind, name},
    MEROVA_MODEL_KINDS(MEROVA_MODEL_KIND_ROW)
#undef MEROVA_MODEL_KIND_ROW
};

// Class name of a kind code ("IdealPointTM" for both 31 and 33); "unknown" for 0, 27 to 30
// and every code no row holds. The returned text is static.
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
