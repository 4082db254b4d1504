// read_text_corpus: a text file of one document per line (optionally led by an id), or
// tab-separated id / label / text columns, tokenized, counted and pruned by document
// frequency into a Corpus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/corpus/corpus.hpp"
#include "core/corpus/tokenizer.hpp"

namespace merova {

struct TextFormat {
  bool tsv = false;
  bool id_field = false;                     // plain: first white-space-delimited token is the id
  std::uint64_t id_column = 0;               // tsv
  std::optional<std::uint64_t> label_column; // tsv; absent: empty labels
  std::uint64_t text_column = 2;             // tsv
};

struct TextCorpusOptions {
  TextFormat format;
  std::string token_regex = kDefaultTokenRegex;
  StopwordSet stopwords;
  double max_doc_fraction = 1.0;
  std::uint32_t min_doc_freq = 1;
  bool lowercase = true;
};

// Errors are merova::Error of kind OSError: a pattern that does not compile (before the file is
// opened), file failures, "stream did not contain valid UTF-8". A line the pattern cannot be
// searched through (an engine limit) is ValueError naming the pattern, the line and the limit;
// a corpus beyond memory is MemoryError naming `path`. Lines with too few tsv columns are
// skipped and counted; the count is written once to the process's standard error as
// "Warning: skipped {} lines with too few columns". The bytes read and the steps of the
// pattern's searches are spent on `polls`, whose stop (an interrupt) ends the read.
Corpus read_text_corpus(const std::string& path, const TextCorpusOptions& options, PollBudget& polls);
Corpus read_text_corpus(const std::string& path, const TextCorpusOptions& options);

}  // namespace merova
