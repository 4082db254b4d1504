// Token-state files: a text dump of an LDA's final Gibbs state (the priors, then one row per
// token: doc source pos typeindex type topic), written gzip-compressed and read back either
// compressed or plain. A file is untrusted input: every table the reader builds is bounded by
// the size of the text, and every fault is reported with its line number.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/lda/lda_state.hpp"

namespace merova {

// The text of a fitted state. RuntimeError without count state or corpus; ValueError when
// the count state does not cover the corpus, or when a document name or a word that a token
// uses cannot be written as one column (whitespace inside; an empty word).
std::string lda_state_text(const LdaState& s);

// One gzip member (level 6, header 1F 8B 08 00 00 00 00 00 00 FF) holding `text`.
std::vector<std::uint8_t> gzip_compress(std::string_view text);
// The first gzip member of `bytes` decompressed; OSError with the decompressor's message.
std::string gzip_decompress(std::span<const std::uint8_t> bytes);

// Writes the state text gzip-compressed to `path` (through a temporary file renamed over it);
// every check runs before the file is touched.
void save_lda_state_file(const std::string& path, const LdaState& s);

// Parses a token-state file's bytes (gzip or plain) into a fitted state with default settings.
LdaState read_lda_state(std::span<const std::uint8_t> bytes);
LdaState load_lda_state_file(const std::string& path);

}  // namespace merova
