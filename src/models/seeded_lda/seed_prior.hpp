// SeededLDA's seed prior: every vocabulary word matched by a seeded topic's patterns carries a
// pseudo-count m(k, w) in that topic's Dirichlet prior over words (beta + m(k, w)). The tables
// below resolve the patterns against a corpus, price the matches, and give the forms the
// samplers read: the per-topic tables of the Gibbs sampler and the LDA engines' SeedPrior of the
// WarpLDA and CVB0 cores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "models/gibbs/alias.hpp"

namespace merova {

// How a matched seed word is priced: "frequency" (its corpus count x weight x 100) or
// "uniform" (weight x 100 whatever its count).
enum class SeedPriorKind { Frequency, Uniform };

// The kind of a `seed_prior` string, exactly "frequency" or "uniform"; nullopt otherwise.
std::optional<SeedPriorKind> seed_prior_from_name(std::string_view name);

// The pseudo-count of a matched seed word seen `count` times: (count x weight) x 100, or
// weight x 100.
double seed_mass(SeedPriorKind kind, double count, double weight);

// The seeded topics' matches over one vocabulary: K rows (residual rows empty) of word ids, in
// the order match_seed_patterns yields them, and the pseudo-count of each.
struct SeedTables {
  std::vector<std::vector<std::uint64_t>> seeds;
  std::vector<std::vector<double>> masses;
};

// What a SeededLDA asks of its seeds: the patterns of its S seeded topics and how they match
// and are priced.
struct SeedSpec {
  const std::vector<std::vector<std::string>>* patterns = nullptr;  // S groups
  std::string_view seed_match = "fixed";    // "fixed", "glob" or "regex" (parse_seed_match)
  bool case_insensitive = false;
  SeedPriorKind prior = SeedPriorKind::Frequency;
  double weight = 0.01;
};

// The K rows of seeds and masses of `spec` over `corpus` (word counts taken over all tokens
// of all documents). ValueErrors of parse_seed_match and match_seed_patterns propagate.
SeedTables resolve_seed_tables(const SeedSpec& spec, const Corpus& corpus, std::size_t num_topics);

// The K x V matrix of pseudo-counts the tables stand for: m(k, w) at the matched words, 0
// elsewhere (a word matched twice in a row is set once).
Matrix seed_mass_matrix(const SeedTables& tables, std::size_t num_words);

// The LDA engines' SeedPrior of the tables: for every word the topics (ascending) whose row
// lists it with the first mass listed for it in each, and topic_beta_sum[k] = V x beta plus
// the masses of row k in row order. Ids of V or more and repeats within a row are skipped.
SeedPrior build_seed_prior(const SeedTables& tables, std::size_t num_topics, std::size_t num_words, double beta);

}  // namespace merova
