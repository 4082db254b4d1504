/*
 * Builds the initial state of a KeyATM fit from documents, keyword lists and priors. After the
 * inputs pass their checks, it derives the token weights and the word-to-keyword index, then walks
 * the tokens once, drawing a starting bucket for each and adding its weight to the matching
 * counts. The assignments and the count tables therefore agree from the start, which later sweeps
 * depend on when they subtract a token from its old bucket. The index has to exist before the
 * walk, because it decides which switch a token starts with.
 */
#include "models/keyatm/keyatm_state.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/uniform.hpp"

namespace merova {
namespace {

// Topic ids travel as 32-bit buckets 2k + s.
constexpr std::uint64_t kMaxTopics = std::uint64_t{1} << 30;

// Runs before any table is built, so the build can index by word and topic id without further
// tests. Broken inputs raise InternalError; only sizes too large to allocate are a value error.
void check_build_inputs(std::span<const DocIds> docs, std::uint64_t num_types, std::uint64_t num_topics,
                        const std::vector<std::vector<std::uint64_t>>& keyword_ids, double beta, double beta_keyword,
                        double gamma1, double gamma2) {
  if (num_topics == 0) throw InternalError("num_topics must be at least 1");
  if (docs.empty()) throw InternalError("docs must be non-empty");
  if (keyword_ids.size() != num_topics) throw InternalError("keywords length must equal num_topics");
  const std::pair<const char*, double> priors[] = {
      {"beta", beta}, {"beta_key", beta_keyword}, {"gamma1", gamma1}, {"gamma2", gamma2}};
  for (const auto& [name, value] : priors)
    if (!key_atm_positive_finite(value)) throw InternalError(fmt("{} must be finite and positive (got {})", name, value));
  for (std::size_t k = 0; k < keyword_ids.size(); ++k) {
    const auto& list = keyword_ids[k];
    // Looking at the direct predecessor is enough: in any list order with a gap, the first
    // non-empty list after the gap has an empty one just before it.
    if (!list.empty() && k > 0 && keyword_ids[k - 1].empty())
      throw InternalError(fmt(
          "keyword topics must be the first topics: topic {} has keywords but an earlier topic's keyword list is empty", k));
    // Sorts a copy, because a keyword's position in the original list determines its count cell.
    std::vector<std::uint64_t> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end()) throw InternalError(fmt("topic {} lists keyword id {} more than once", k, *dup));
    for (std::uint64_t id : list)
      if (id >= num_types)
        throw InternalError(fmt("keyword id {} in topic {} is out of range (num_types = {})", id, k, num_types));
  }
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::uint32_t w : docs[d])
      if (w >= num_types)
        throw InternalError(fmt("document {} has word id {} out of range (num_types = {})", d, w, num_types));
  // With 2^30 topics the largest bucket is 2 * (2^30 - 1) + 1 = 2^31 - 1, which still fits in 32
  // bits.
  if (num_topics > kMaxTopics) throw_value_error("num_topics is too large to allocate");
  checked_size("num_topics", {static_cast<std::size_t>(num_types), static_cast<std::size_t>(num_topics), sizeof(double)});
  checked_size("num_topics", {docs.size(), static_cast<std::size_t>(num_topics), sizeof(double)});
}

// A word with no tokens keeps weight 1, which avoids a division by zero or the logarithm of 0.
std::vector<double> token_weights(std::span<const DocIds> docs, std::uint64_t num_types, KeyAtmWeighting weighting) {
  std::vector<double> weights(num_types, 1.0);
  if (weighting == KeyAtmWeighting::Unweighted) return weights;
  std::vector<double> counts(num_types, 0.0);
  for (const DocIds& doc : docs)
    for (std::uint32_t w : doc) counts[w] += 1.0;
  double total = 0.0;
  for (double c : counts) total += c;
  const double neg_ln2 = -std::log(2.0);
  for (std::size_t w = 0; w < num_types; ++w) {
    const double c = counts[w];
    if (!(c > 0.0)) continue;
    // A word with 1 of 8 tokens weighs 8 / 1 = 8 by inverse frequency and -log2(1/8) = 3
    // otherwise.
    weights[w] = weighting == KeyAtmWeighting::InverseFrequency ? total / c : std::log(c / total) / neg_ln2;
  }
  return weights;
}

}  // namespace

KeyAtmBuild build_key_atm_state(std::span<const DocIds> docs, std::uint64_t num_types, std::uint64_t num_topics,
                                const std::vector<std::vector<std::uint64_t>>& keyword_ids, double alpha,
                                double beta, double beta_keyword, double gamma1, double gamma2,
                                KeyAtmWeighting weighting, MultiplicativePcg128& rng) {
  check_build_inputs(docs, num_types, num_topics, keyword_ids, beta, beta_keyword, gamma1, gamma2);
  const std::size_t K = num_topics, V = num_types, D = docs.size();
  KeyAtmBuild out;
  KeyAtmSampler& s = out.sampler;
  s.keyword_ids = keyword_ids;
  s.keyword_list_sizes.resize(K);
  s.keyword_offsets.assign(K + 1, 0);
  // Running sums place the keyword rows back to back: list sizes 2, 3, 0 give offsets 0, 2, 5, 5,
  // so a regular topic has an empty row.
  for (std::size_t k = 0; k < K; ++k) {
    s.keyword_list_sizes[k] = keyword_ids[k].size();
    s.keyword_offsets[k + 1] = s.keyword_offsets[k] + keyword_ids[k].size();
    if (!keyword_ids[k].empty()) ++s.num_keyword_topics;
  }
  s.token_weights = token_weights(docs, V, weighting);

  // Slots: per word the (topic, position) pairs of the lists holding it, ordered by topic.
  KeyAtmKeywordSlots& slots = out.word_keyword_slots;
  // A counting sort by word: sizes are tallied one place to the right, so that the running sum
  // turns entry w into the start of word w's slots.
  slots.word_offsets.assign(V + 1, 0);
  for (const auto& list : keyword_ids)
    for (std::uint64_t id : list) ++slots.word_offsets[id + 1];
  for (std::size_t w = 0; w < V; ++w) slots.word_offsets[w + 1] += slots.word_offsets[w];
  const std::size_t num_slots = slots.word_offsets[V];
  slots.topic.resize(num_slots);
  slots.position.resize(num_slots);
  slots.cell.resize(num_slots);
  {
    // A copy of the starts serves as write cursors, leaving word_offsets intact.
    std::vector<std::size_t> fill(slots.word_offsets.begin(), slots.word_offsets.end() - 1);
    // Ascending k is what orders each word's slots by topic; the token kernel merges slots with
    // topics in one forward pass and would miss some if this order changed.
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t j = 0; j < keyword_ids[k].size(); ++j) {
        const std::size_t i = fill[keyword_ids[k][j]]++;
        slots.topic[i] = static_cast<std::uint32_t>(k);
        slots.position[i] = j;
        slots.cell[i] = s.keyword_offsets[k] + j;
      }
  }

  s.doc_topic_counts = Matrix(D, K);
  s.word_topic_counts = Matrix(V, K);
  s.topic_totals.assign(K, 0.0);
  s.keyword_word_counts.assign(s.keyword_offsets[K], 0.0);
  s.keyword_totals.assign(K, 0.0);

  KeyAtmAssignments& z = out.token_assignments;
  z.doc_offsets.assign(D + 1, 0);
  for (std::size_t d = 0; d < D; ++d) z.doc_offsets[d + 1] = z.doc_offsets[d] + docs[d].size();
  z.buckets.resize(z.doc_offsets[D]);
  for (std::size_t d = 0, i = 0; d < D; ++d) {
    double* ndk = s.doc_topic_counts.row(d).data();
    for (std::uint32_t w : docs[d]) {
      const double c = s.token_weights[w];
      const std::size_t b = slots.begin(w), m = slots.end(w) - b;
      std::uint32_t bucket;
      if (m > 0) {
        // Draws among the word's slots, not among all topics, so switch 1 is only ever paired with
        // a topic that lists the word.
        const std::size_t slot = b + uniform_index_scaled(rng, m);
        const std::uint32_t k = slots.topic[slot];
        bucket = 2 * k + 1;
        ndk[k] += c;
        // Only the keyword tables take this weight, through the slot's cell; the whole-vocabulary
        // tables stay untouched. The document count grows under either switch.
        s.keyword_word_counts[slots.cell[slot]] += c;
        s.keyword_totals[k] += c;
      } else {
        const auto k = static_cast<std::uint32_t>(uniform_index_scaled(rng, K));
        bucket = 2 * k;
        ndk[k] += c;
        s.word_topic_counts(w, k) += c;
        s.topic_totals[k] += c;
      }
      // The index i runs on across documents, matching doc_offsets.
      z.buckets[i++] = bucket;
    }
  }

  s.num_types = num_types;
  s.num_topics = num_topics;
  s.alpha = alpha;
  s.beta = beta;
  s.beta_keyword = beta_keyword;
  s.gamma1 = gamma1;
  s.gamma2 = gamma2;
  return out;
}

}  // namespace merova
