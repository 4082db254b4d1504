/*
 * Turns documents of token strings into lists of 32-bit word ids with the counts that go with
 * them. build_corpus checks list lengths and memory, then hands over to build_pinned, where ids
 * are positions in a given vocabulary, or build_free, which numbers words as they appear and
 * prunes at the end through compact_vocabulary. Both count occurrences while reading and take
 * document frequencies from the finished id lists. corpus_of_ids and corpus_with_vocabulary build
 * a corpus without pruning and leave empty documents in place.
 */
#include "core/corpus/builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/lookup.hpp"

namespace merova {

namespace {

// Held in 64 bits so that kMaxCount + 1 does not wrap. Ids start at 0, so a vocabulary may have
// one word more than the largest id, while a single count stops at kMaxCount itself.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

using WordTable = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// Runs before any document is read, because name_of and label_of index these lists without a
// bounds check.
void check_lengths(std::size_t d, const BuildOptions& o) {
  if (o.doc_names && o.doc_names->size() != d)
    throw_value_error(fmt("doc_names has {} entries but there are {} documents", o.doc_names->size(), d));
  if (o.doc_labels && o.doc_labels->size() != d)
    throw_value_error(fmt("doc_labels has {} entries but there are {} documents", o.doc_labels->size(), d));
}

std::string name_of(const BuildOptions& o, std::size_t i) {
  return o.doc_names ? (*o.doc_names)[i] : "doc_" + std::to_string(i);
}
std::string label_of(const BuildOptions& o, std::size_t i) { return o.doc_labels ? (*o.doc_labels)[i] : std::string(); }

[[noreturn]] void count_overflow(const std::string& word) {
  throw_value_error(fmt("word {} occurs more than {} times, the limit of a corpus count", quote_escaped(word),
                        kMaxCount));
}

void check_doc_count(std::size_t d) {
  if (d > kMaxCount) throw_value_error(fmt("a corpus holds at most {} documents (got {})", kMaxCount, d));
}

// Word ids ordered by total count, higher first, ties to the lower id.
std::vector<std::uint32_t> by_count(std::vector<std::uint32_t> ids, const std::vector<std::uint32_t>& counts) {
  // The sort compares counts alone; ties fall to the lower id only because it is stable and the
  // callers pass ids in ascending order.
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return counts[a] > counts[b]; });
  return ids;
}

// The budget a build spends its tokens on: the options' Progress, or none.
PollBudget options_polls(const BuildOptions& o) { return o.progress ? PollBudget(*o.progress) : PollBudget::idle(); }

// Words that never occur keep their position with a count of 0, so ids stay aligned with the
// caller's vocabulary. Documents without a match are dropped, and names and labels are looked up
// by input position: if documents 0 and 2 of three match, kept_indices is {0, 2} and the second
// default name is "doc_2".
BuiltCorpus build_pinned(std::size_t num_docs, const DocumentTokens& tokens, const BuildOptions& o) {
  const std::vector<std::string>& vocab = *o.vocabulary;
  if (vocab.empty()) throw_value_error("vocabulary must not be empty");
  if (vocab.size() > kMaxCount + 1)
    throw_value_error(fmt("a vocabulary holds at most {} words (got {})", kMaxCount + 1, vocab.size()));
  WordTable table;
  table.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    if (vocab[i].empty()) throw_value_error("vocabulary contains an empty-string term");
    // A second entry for the same word would make its id ambiguous; emplace reports it by
    // returning false and leaves the first in place.
    if (!table.emplace(vocab[i], static_cast<std::uint32_t>(i)).second)
      throw_value_error("vocabulary contains a duplicate term: " + quote_escaped(vocab[i]));
  }
  const bool filter = o.stopwords && !o.stopwords->empty();
  BuiltCorpus out;
  Corpus& c = out.corpus;
  c.vocabulary = vocab;
  c.word_counts.assign(vocab.size(), 0);
  PollBudget polls = options_polls(o);
  std::vector<std::uint32_t> ids;
  const EmitToken emit = [&](std::string_view token) {
    if (token.empty()) return;
    if (filter && o.stopwords->find(token) != o.stopwords->end()) return;
    auto it = table.find(token);
    if (it == table.end()) return;
    // Tested before the increment, so a count can reach the limit but cannot wrap to 0.
    if (c.word_counts[it->second] == kMaxCount) count_overflow(std::string(token));
    ++c.word_counts[it->second];
    ids.push_back(it->second);
  };
  for (std::size_t d = 0; d < num_docs; ++d) {
    ids.clear();
    tokens(d, emit);
    // `ids` holds only the tokens that were kept; the extra unit makes a long run of documents
    // without any still reach the next poll.
    polls.spend(ids.size() + 1);
    if (ids.empty()) continue;
    c.docs.emplace_back(ids.begin(), ids.end());
    c.doc_names.push_back(name_of(o, d));
    c.doc_labels.push_back(label_of(o, d));
    out.kept_indices.push_back(d);
  }
  if (c.docs.empty()) throw_value_error("no documents survived: none of the tokens matched the fixed vocabulary");
  // Applied after dropping, so the limit concerns the documents kept, whereas build_free tests the
  // input count.
  check_doc_count(c.docs.size());
  count_doc_freqs(c);
  return out;
}

}  // namespace

void WordNumbering::grow() {
  // The larger word and count arrays, the table's buckets for them, and a table entry (the
  // word's copy, its id, hash and link) for each word until the next growth.
  const std::uint64_t size = corpus_.vocabulary.size();
  // Capacity goes 16, 32, 64 and so on, so the memory check runs once per doubling rather than
  // once per word.
  const std::uint64_t next = std::max<std::uint64_t>(16, 2 * size);
  MemoryPlan plan;
  plan.add(argument_, {next}, sizeof(std::string) + sizeof(std::uint32_t) + sizeof(void*));
  // Only the words still to come are charged for table entries; those of the present words are
  // already allocated.
  plan.add(argument_, {next - size}, sizeof(std::string) + 5 * sizeof(void*));
  // Must come before the reserves, so that a refusal leaves both arrays as they were.
  plan.check();
  corpus_.vocabulary.reserve(next);
  corpus_.word_counts.reserve(next);
}

// The table accepts a view as key, so a known word costs one lookup and no string. A new word goes
// to the other overload, which looks it up again and inserts it.
std::uint32_t WordNumbering::add(std::string_view token) {
  auto it = table_.find(token);
  if (it == table_.end()) return add(std::string(token));
  const std::uint32_t id = it->second;
  if (corpus_.word_counts[id] == kMaxCount) count_overflow(corpus_.vocabulary[id]);
  ++corpus_.word_counts[id];
  return id;
}

std::uint32_t WordNumbering::add(std::string&& token) {
  auto it = table_.find(std::string_view(token));
  std::uint32_t id;
  if (it == table_.end()) {
    // With kMaxCount words present the next id is kMaxCount, which still fits 32 bits; with one
    // more it would not.
    if (corpus_.vocabulary.size() > kMaxCount)
      throw_value_error(fmt("a vocabulary holds at most {} words", kMaxCount + 1));
    // The test relies on capacity to notice that the next word needs more storage, so nothing else
    // may append to the vocabulary unchecked.
    if (corpus_.vocabulary.size() == corpus_.vocabulary.capacity()) grow();
    id = static_cast<std::uint32_t>(corpus_.vocabulary.size());
    // The table copies the token here, before the next line moves it away; in the other order the
    // key would be a moved-from string.
    table_.emplace(token, id);
    corpus_.vocabulary.push_back(std::move(token));
    // Starts at 0 because the increment shared with known words below counts this first
    // occurrence.
    corpus_.word_counts.push_back(0);
  } else {
    id = it->second;
  }
  if (corpus_.word_counts[id] == kMaxCount) count_overflow(corpus_.vocabulary[id]);
  ++corpus_.word_counts[id];
  return id;
}

// Ids index the arrays directly, so each must be below the vocabulary size. A document [3, 3, 5]
// adds one to word 3 and one to word 5.
void count_doc_freqs(Corpus& c) {
  c.doc_freqs.assign(c.vocabulary.size(), 0);
  // The last document that counted each word, so a document counts a word once.
  std::vector<std::uint64_t> seen(c.vocabulary.size(), std::numeric_limits<std::uint64_t>::max());
  for (std::size_t d = 0; d < c.docs.size(); ++d)
    for (std::uint32_t id : c.docs[d]) {
      if (seen[id] == d) continue;
      seen[id] = d;
      ++c.doc_freqs[id];
    }
}

Corpus corpus_of_ids(std::vector<std::string> vocabulary, std::vector<std::vector<std::uint32_t>> docs) {
  Corpus c;
  c.vocabulary = std::move(vocabulary);
  c.docs = std::move(docs);
  c.doc_names = default_doc_names(c.docs.size());
  c.doc_labels.assign(c.docs.size(), "");
  const std::size_t v = c.vocabulary.size();
  c.doc_freqs.assign(v, 0);
  c.word_counts.assign(v, 0);
  std::vector<std::uint64_t> seen(v, std::numeric_limits<std::uint64_t>::max());
  for (std::size_t d = 0; d < c.docs.size(); ++d)
    for (std::uint32_t id : c.docs[d]) {
      // Ids past the vocabulary stay in the document lists; they are only left out of the counts.
      if (id >= v) continue;
      // Saturates instead of throwing, and the document frequency below is still updated for a
      // word whose count is full.
      if (c.word_counts[id] < kMaxCount) ++c.word_counts[id];
      if (seen[id] == d) continue;
      seen[id] = d;
      ++c.doc_freqs[id];
    }
  return c;
}

std::uint64_t max_doc_freq_bound(double fraction, std::size_t num_docs) {
  // Rounds up, so a fraction of 0.5 over 5 documents gives 2.5 and a bound of 3.
  const double bound = std::ceil(fraction * static_cast<double>(num_docs));
  // NaN, negative and oversized values are settled before the cast, since converting a double that
  // does not fit the integer type is undefined.
  if (std::isnan(bound) || bound <= 0) return 0;
  if (bound >= static_cast<double>(kMaxCount)) return kMaxCount;
  return static_cast<std::uint64_t>(bound);
}

namespace {

BuiltCorpus build_free(std::size_t D, const DocumentTokens& tokens, const BuildOptions& o);

}  // namespace

BuiltCorpus build_corpus(std::vector<std::vector<std::string>>&& documents, const BuildOptions& o) {
  std::uint64_t total = 0;
  for (const auto& d : documents) total += d.size();
  return build_corpus(
      documents.size(), total,
      [&](std::size_t d, const EmitToken& emit) {
        for (const std::string& token : documents[d]) emit(token);
        // Swapping with an empty vector gives the storage back, which clear() would not, so the
        // input shrinks as the corpus grows. This depends on each document being read once.
        std::vector<std::string>().swap(documents[d]);  // consumed
      },
      o);
}

BuiltCorpus build_corpus(std::size_t D, std::uint64_t num_tokens, const DocumentTokens& tokens,
                         const BuildOptions& o) {
  check_lengths(D, o);
  // The record's documents: every token's id, and per document its id list, name, label and
  // input position.
  MemoryPlan plan;
  // Charges every token as if it were kept, since stop words and unknown words are not known yet;
  // a million tokens count as 4,000,000 bytes.
  plan.add(o.argument, {num_tokens}, sizeof(std::uint32_t));
  plan.add(o.argument, {D}, sizeof(std::vector<std::uint32_t>) + 2 * sizeof(std::string) + sizeof(std::uint64_t));
  plan.check();
  return translating_out_of_memory(o.argument, "building its corpus", [&] {
    return o.vocabulary ? build_pinned(D, tokens, o) : build_free(D, tokens, o);
  });
}

namespace {

// Reads everything first and filters afterwards, because the filters need totals over the whole
// input. Until then documents keep their input positions, empty ones included.
BuiltCorpus build_free(std::size_t D, const DocumentTokens& tokens, const BuildOptions& o) {
  const bool filter = o.stopwords && !o.stopwords->empty();
  BuiltCorpus out;
  Corpus& c = out.corpus;
  // Writes into `c` by reference, so vocabulary and word_counts grow as tokens are read.
  WordNumbering words(c, o.argument);
  c.docs.resize(D);
  PollBudget polls = options_polls(o);
  std::vector<std::uint32_t> ids;
  const EmitToken emit = [&](std::string_view token) {
    if (token.empty()) return;
    if (filter && o.stopwords->find(token) != o.stopwords->end()) return;
    ids.push_back(words.add(token));
  };
  for (std::size_t d = 0; d < D; ++d) {
    ids.clear();
    tokens(d, emit);
    polls.spend(ids.size() + 1);
    c.docs[d].assign(ids.begin(), ids.end());  // sized to the document, no spare capacity
  }
  // Comes before the filters so that input without words gets its own message, not the one about
  // filtering.
  require_words(c);
  check_doc_count(D);
  const std::size_t V = c.vocabulary.size();
  count_doc_freqs(c);

  // Filters.
  const std::uint64_t maxdf = max_doc_freq_bound(o.max_doc_fraction, D);
  std::vector<char> keep(V, 1);
  std::vector<std::uint32_t> all(V);
  for (std::size_t i = 0; i < V; ++i) all[i] = static_cast<std::uint32_t>(i);
  if (o.rm_top > 0) {
    // Ranks all words, before the frequency limits apply. With counts {7, 9, 7, 1, 2} and rm_top
    // 2, the order is 1, 0, 2, 4, 3 and words 1 and 0 go.
    const std::vector<std::uint32_t> order = by_count(all, c.word_counts);
    const std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(o.rm_top, V));
    for (std::size_t i = 0; i < r; ++i) keep[order[i]] = 0;
  }
  std::size_t kept = 0;
  for (std::size_t w = 0; w < V; ++w) {
    // Both document-frequency limits are inclusive. Words already removed by rm_top fail on `keep`
    // and are not counted again.
    if (keep[w] && c.doc_freqs[w] >= o.min_doc_freq && c.doc_freqs[w] <= maxdf && c.word_counts[w] >= o.min_cf)
      ++kept;
    else
      keep[w] = 0;
  }
  // Applied last, so the places go to words that passed the other filters. A max_features of 0
  // leaves nothing and ends in the error below.
  if (o.max_features && kept > *o.max_features) {
    std::vector<std::uint32_t> kept_ids;
    kept_ids.reserve(kept);
    for (std::size_t w = 0; w < V; ++w)
      if (keep[w]) kept_ids.push_back(static_cast<std::uint32_t>(w));
    const std::vector<std::uint32_t> order = by_count(std::move(kept_ids), c.word_counts);
    for (std::size_t i = static_cast<std::size_t>(*o.max_features); i < order.size(); ++i) keep[order[i]] = 0;
    kept = static_cast<std::size_t>(*o.max_features);
  }

  if (kept == 0)
    throw_value_error("corpus has no words after frequency filtering (min_doc_freq / rm_top too aggressive)");
  // Filled by input position before compaction, which then moves each name and label along with
  // its document.
  c.doc_names.reserve(D);
  c.doc_labels.reserve(D);
  for (std::size_t d = 0; d < D; ++d) {
    c.doc_names.push_back(name_of(o, d));
    c.doc_labels.push_back(label_of(o, d));
  }
  // This shortcut is what leaves empty documents in the result; compact_vocabulary would drop
  // them.
  if (kept == V) {
    out.kept_indices.resize(D);
    for (std::size_t d = 0; d < D; ++d) out.kept_indices[d] = d;
    return out;
  }
  // `c` refers to out.corpus itself. The compacted corpus is built as a separate object and
  // assigned only once the call has returned.
  out.corpus = compact_vocabulary(std::move(c), keep, &out.kept_indices);
  return out;
}

}  // namespace

Corpus compact_vocabulary(Corpus&& c, const std::vector<char>& keep, std::vector<std::uint64_t>* kept_docs) {
  constexpr std::uint32_t kRemoved = std::numeric_limits<std::uint32_t>::max();
  // Used only to size the reserves; the loop below decides what stays by testing each flag for
  // nonzero.
  const std::size_t kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1));
  std::vector<std::uint32_t> new_id(c.vocabulary.size(), kRemoved);
  Corpus r;
  r.vocabulary.reserve(kept);
  r.doc_freqs.reserve(kept);
  r.word_counts.reserve(kept);
  for (std::size_t w = 0; w < c.vocabulary.size(); ++w) {
    if (!keep[w]) continue;
    // The new id is the number of words kept so far: flags {1, 0, 1} map word 0 to 0 and word 2 to
    // 1.
    new_id[w] = static_cast<std::uint32_t>(r.vocabulary.size());
    r.vocabulary.push_back(std::move(c.vocabulary[w]));
    // The old frequencies and counts stay right, because a document dropped below contains no kept
    // word.
    r.doc_freqs.push_back(c.doc_freqs[w]);
    r.word_counts.push_back(c.word_counts[w]);
  }
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    std::vector<std::uint32_t>& ids = c.docs[d];
    std::size_t n = 0;
    // Renumbers in place; the write position never passes the read position. With word 1 removed
    // and 2 renumbered to 1, [2, 1, 0, 2] becomes [1, 0, 1].
    for (std::uint32_t id : ids)
      if (new_id[id] != kRemoved) ids[n++] = new_id[id];
    if (n == 0) continue;
    ids.resize(n);
    r.docs.push_back(std::move(ids));
    r.doc_names.push_back(std::move(c.doc_names[d]));
    r.doc_labels.push_back(std::move(c.doc_labels[d]));
    if (kept_docs) kept_docs->push_back(d);
  }
  return r;
}

Corpus corpus_with_vocabulary(const std::vector<std::vector<std::string>>& documents,
                              const std::vector<std::string>& vocabulary, Progress* progress) {
  if (vocabulary.size() > kMaxCount)
    throw_value_error(fmt("a vocabulary holds at most {} words (got {})", kMaxCount, vocabulary.size()));
  check_doc_count(documents.size());
  const VocabularyIndex index(vocabulary);
  Corpus c;
  c.vocabulary = vocabulary;
  c.word_counts.assign(vocabulary.size(), 0);
  c.docs.resize(documents.size());
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t d = 0; d < documents.size(); ++d) {
    // Charges all tokens of the document, since each costs a lookup whether or not it is found.
    polls.spend(documents[d].size() + 1);
    std::vector<std::uint32_t>& ids = c.docs[d];
    ids.reserve(documents[d].size());
    for (const std::string& token : documents[d]) {
      const std::uint32_t id = index.find_exact(token);
      if (id == VocabularyIndex::kMissing) continue;
      if (c.word_counts[id] == kMaxCount) count_overflow(token);
      ++c.word_counts[id];
      ids.push_back(id);
    }
  }
  c.doc_names = default_doc_names(documents.size());
  c.doc_labels.assign(documents.size(), std::string());
  count_doc_freqs(c);
  return c;
}

void require_in_vocabulary_tokens(const std::vector<std::vector<std::uint32_t>>& docs) {
  // all_of is true for an empty list, so having no documents at all is the same error.
  if (std::all_of(docs.begin(), docs.end(), [](const auto& d) { return d.empty(); }))
    throw_value_error("no in-vocabulary tokens in the documents");
}

void require_words(const Corpus& corpus) {
  if (corpus.vocabulary.empty()) throw_value_error("corpus has no words after tokenization (all documents are empty)");
}

}  // namespace merova
