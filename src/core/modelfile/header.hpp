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

// Model kinds: the code the file's eighth byte holds, the enumerator, and the class name that
// messages show, one per class and per further record form of a class (IdealPointTM: 31 for its
// word-embedding form, 33 for its count form). The enum and the list below are made from the
// rows of surface.def, where each class declares its kind beside its registration; the codes
// are part of the file format. Codes 27 to 30 are unused: no class writes or accepts them.
enum class ModelKind : std::uint8_t {
#define MEROVA_CLASS(name, code, kind, entry, binding, folder) kind = code,
#define MEROVA_KIND(name, code, kind) kind = code,
#include "surface.def"
};

// The list as data: each kind with its code and class name, in the order of surface.def.
struct ModelKindRow {
  std::uint8_t code;
  ModelKind kind;
  const char* name;
};
inline constexpr ModelKindRow kModelKinds[] = {
#define MEROVA_CLASS(name, code, kind, entry, binding, folder) {code, ModelKind::kind, #name},
#define MEROVA_KIND(name, code, kind) {code, ModelKind::kind, #name},
#include "surface.def"
};

// True when no two rows share a code and none is 0 (the code of no kind); a row that takes a
// code another class already writes would make that class's files load as the other's.
constexpr bool kind_codes_unique(std::span<const ModelKindRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].code == 0) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (rows[j].code == rows[i].code) return false;
  }
  return true;
}
static_assert(kind_codes_unique(kModelKinds), "two rows of surface.def share a model-file kind code (or use 0)");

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
