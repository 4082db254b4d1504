/*
 * Writes and checks the 8-byte header in front of a model body, and reads or writes whole model
 * files around it. Both directions share one layout: magic in bytes 0 to 5, version in byte 6,
 * kind in byte 7. Loading runs the same check twice, on the first bytes and then on the complete
 * file.
 */
#include "core/modelfile/header.hpp"

#include <cstring>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"

namespace merova {

const char* model_kind_name(std::uint8_t code) {
  for (const ModelKindRow& row : kModelKinds)
    if (row.code == code) return row.name;
  return "unknown";
}

void write_model_header(BodyWriter& w, ModelKind kind) {
  w.write_bytes(reinterpret_cast<const std::uint8_t*>(kModelFileMagic.data()), kModelFileMagic.size());
  w.write_u8(kModelFileVersion);
  w.write_u8(static_cast<std::uint8_t>(kind));
}

ModelKind check_model_header(std::span<const std::uint8_t> file, std::span<const ModelKind> accepted) {
  // The mismatch message names accepted.front(), which needs at least one entry.
  ensure(!accepted.empty(), "check_model_header: no accepted kind");
  // The size test comes first: it keeps the memcmp and the reads of file[6] and file[7] in bounds.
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
  // The braces select the initializer_list overload; a bare `expected` would call this function
  // again without end.
  return read_model_file(path, {expected});
}

ModelFile read_model_file(const std::string& path, std::initializer_list<ModelKind> accepted) {
  const std::span<const ModelKind> kinds(accepted.begin(), accepted.size());
  ModelFile file;
  // The header is checked as soon as its bytes are in, so that a device or a foreign file of
  // unbounded length (/dev/zero) is refused before the rest is read.
  file.bytes = read_whole_file(path, kModelFileHeaderSize,
                               [&](std::span<const std::uint8_t> start) { check_model_header(start, kinds); });
  // The callback drops the kind it finds, so this second check is what supplies file.kind.
  file.kind = check_model_header(file.bytes, kinds);
  return file;
}

void write_model_file(const std::string& path, ModelKind kind, std::span<const std::uint8_t> body) {
  BodyWriter header(kModelFileHeaderSize);
  write_model_header(header, kind);
  write_file_atomically(path, {header.bytes(), body});
}

}  // namespace merova
