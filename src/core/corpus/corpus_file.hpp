// The corpus file: magic "CRP2", V, D, V word records (u16 length, bytes, u32 document
// frequency, u32 count), D document records (u16 name, u16 label, u32 n, n u32 ids); all
// little-endian. An optional trailer follows the body: P bytes of pickled metadata, P as a
// u64, then "MRVAMET1". The trailer bytes are produced and interpreted by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/corpus/corpus.hpp"

namespace merova {

inline constexpr const char* kCorpusMagic = "CRP2";
inline constexpr const char* kMetadataMagic = "MRVAMET1";

// Writes body and optional trailer as one new file that takes the name `path` only when
// complete (file_io.hpp), so a failed or killed save leaves an existing file whole and nothing
// else behind. A string past 65535 bytes or a count past 2^32 - 1 is a ValueError naming the
// limit (nothing is written); file failures are OSError.
void write_corpus_file(const std::string& path, const Corpus& corpus, const std::string* trailer);

struct CorpusFileContents {
  Corpus corpus;
  std::optional<std::string> trailer;  // the pickled metadata bytes, when a trailer was found
  std::string trailer_error;           // non-empty when a trailer was present but unreadable
};

// Reads and validates a corpus file, body and trailer through one open (a save renaming
// another file over `path` meanwhile is never mixed in): OSError for file failures, a short file ("failed to fill
// whole buffer"), a wrong magic or a string that is not UTF-8; ValueError for a word id not
// below the vocabulary size. No allocation is sized beyond what the file can still hold.
CorpusFileContents read_corpus_file(const std::string& path);

}  // namespace merova
