/*
 * Turns seed patterns into pseudo-counts on topic-word pairs. resolve_seed_tables matches the
 * patterns against the vocabulary and prices each match through seed_mass; the other two builders
 * reshape the tables into a dense matrix or into per-word topic lists. Position p of a seed row
 * and position p of its mass row describe the same word, and both builders rely on that.
 */
#include "models/seeded_lda/seed_prior.hpp"

#include <unordered_set>

#include "core/base/error.hpp"

namespace merova {

std::optional<SeedPriorKind> seed_prior_from_name(std::string_view name) {
  if (name == "frequency") return SeedPriorKind::Frequency;
  if (name == "uniform") return SeedPriorKind::Uniform;
  return std::nullopt;
}

double seed_mass(SeedPriorKind kind, double count, double weight) {
  // A word seen 50 times with weight 0.01 gets 50 under Frequency and 1 under Uniform, where the
  // count is ignored.
  return kind == SeedPriorKind::Frequency ? count * weight * 100.0 : weight * 100.0;
}

SeedTables resolve_seed_tables(const SeedSpec& spec, const Corpus& corpus, std::size_t num_topics) {
  // Fewer groups than topics is allowed: the topics left over are the residual ones.
  ensure(spec.patterns != nullptr && spec.patterns->size() <= num_topics, "at most one pattern group per topic");
  const SeedMatch mode = parse_seed_match(spec.seed_match);
  SeedTables t;
  t.seeds = match_seed_patterns(*spec.patterns, corpus.vocabulary, num_topics, mode, spec.case_insensitive);
  std::vector<double> counts;
  // Only Frequency needs counts. For Uniform the vector stays empty, and the pricing loop passes
  // 0.0, which seed_mass does not read.
  if (spec.prior == SeedPriorKind::Frequency) {
    counts.assign(corpus.vocabulary.size(), 0.0);
    for (const auto& doc : corpus.docs)
      for (std::uint32_t w : doc) counts[w] += 1.0;
  }
  t.masses.resize(t.seeds.size());
  for (std::size_t k = 0; k < t.seeds.size(); ++k)
    for (std::uint64_t w : t.seeds[k])
      t.masses[k].push_back(seed_mass(spec.prior, counts.empty() ? 0.0 : counts[w], spec.weight));
  return t;
}

Matrix seed_mass_matrix(const SeedTables& tables, std::size_t num_words) {
  Matrix m(tables.seeds.size(), num_words);
  for (std::size_t k = 0; k < tables.seeds.size(); ++k)
    for (std::size_t p = 0; p < tables.seeds[k].size(); ++p) {
      ensure(tables.seeds[k][p] < num_words, "seed ids lie below the vocabulary size");
      // Assigns rather than adds, so a repeated word keeps its last mass, whereas build_seed_prior
      // keeps the first. Tables from resolve_seed_tables give both the same value, since a mass
      // depends only on the word.
      m(k, tables.seeds[k][p]) = tables.masses[k][p];
    }
  return m;
}

SeedPrior build_seed_prior(const SeedTables& tables, std::size_t num_topics, std::size_t num_words, double beta) {
  ensure(tables.seeds.size() <= num_topics && tables.masses.size() == tables.seeds.size(),
         "one mass row per seed row, at most K rows");
  SeedPrior sp;
  // Starts from the unseeded total: V = 1000 and beta = 0.01 give 10, and a seed of mass 50 raises
  // that topic to 60.
  sp.topic_beta_sum.assign(num_topics, static_cast<double>(num_words) * beta);
  sp.word_topics.assign(num_words, {});
  sp.word_extra.assign(num_words, {});
  std::unordered_set<std::uint64_t> seen;
  for (std::size_t k = 0; k < tables.seeds.size(); ++k) {
    const auto& row = tables.seeds[k];
    ensure(tables.masses[k].size() >= row.size(), "each seed row has its masses");
    seen.clear();
    for (std::size_t p = 0; p < row.size(); ++p) {
      const std::uint64_t w = row[p];
      // The range test comes first because w indexes the per-word lists below. A skipped entry
      // adds nothing to topic_beta_sum either, which keeps the sum equal to the listed masses plus
      // V x beta.
      if (w >= num_words || !seen.insert(w).second) continue;
      const double m = tables.masses[k][p];
      sp.topic_beta_sum[k] += m;
      // Rows are visited in topic order and a topic occurs once per word: lists stay ascending.
      sp.word_topics[w].push_back(static_cast<std::uint32_t>(k));
      sp.word_extra[w].push_back(m);
    }
  }
  return sp;
}

}  // namespace merova
