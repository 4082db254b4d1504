/*
 * Answers questions from a fitted model without changing it. Text is first mapped to word ids; the
 * two inferences check those ids, build the smoothed columns of one document at a time in
 * WordColumns, and resample topics by weighing a document's own counts against those columns. One
 * seeded generator runs through the documents in order, so a document's result depends on those
 * before it. The rankings and divergences work on finished matrices alone and share a total-order
 * sort key and js_divergence.
 */
#include "models/gibbs/queries.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/corpus/lookup.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova {

MappedDocs mapped_docs(std::vector<std::vector<std::uint32_t>> ids, std::uint64_t num_tokens) {
  MappedDocs out;
  out.docs = std::move(ids);
  for (const auto& doc : out.docs) out.num_kept += doc.size();
  // Unsigned subtraction: num_tokens must count the tokens before unknown ones were dropped, or it
  // wraps round.
  out.num_oov = num_tokens - out.num_kept;
  return out;
}

MappedDocs map_docs_to_vocab(const std::vector<std::string>& vocabulary,
                             const std::vector<std::vector<std::string>>& docs) {
  std::uint64_t num_tokens = 0;
  for (const auto& doc : docs) num_tokens += doc.size();
  return mapped_docs(docs_to_ids(docs, vocabulary, TokenLookup::Exact), num_tokens);
}

void WordColumns::build(const TopicModel& m, std::span<const std::uint32_t> doc) {
  k_ = m.num_topics;
  index_.clear();
  values_.clear();
  // The denominators are computed again only when K changes, so one object must serve a single
  // model whose topic totals stay fixed. The inferences below each create their own.
  if (denominators_.size() != k_) {
    denominators_.resize(k_);
    for (std::size_t k = 0; k < k_; ++k) denominators_[k] = static_cast<double>(m.topic_totals[k]) + m.beta_sum;
  }
  for (std::uint32_t w : doc) {
    if (index_.contains(w)) continue;
    const std::size_t at = values_.size();
    // Stores the column's ordinal rather than its offset: with K = 3 the second distinct word
    // starts at 3 and gets 1, which column() multiplies back to 3. The inner test avoids dividing
    // by zero when K is 0.
    index_.emplace(w, at / (k_ ? k_ : 1));
    values_.resize(at + k_, 0.0);
    double* col = values_.data() + at;
    for (std::uint32_t entry : m.word_topics[w]) {
      // A zero entry ends the filled part of a packed row, so the used entries must stand in
      // front.
      if (entry == 0) break;
      // The low bits hold the topic and the rest the count: with topic_bits 4 and mask 15, entry
      // 50 is topic 2 with count 3.
      col[entry & m.topic_mask] = static_cast<double>(entry >> m.topic_bits);
    }
    for (std::size_t k = 0; k < k_; ++k) col[k] = (col[k] + m.beta) / denominators_[k];
  }
}

namespace {

// Draws k with probability weights[k] / sum by walking the cumulative weights; K-1 when
// floating-point residue leaves the walk unfinished.
inline std::uint32_t draw_topic(MultiplicativePcg128& rng, const std::vector<double>& weights, double sum) {
  // For weights 1, 2, 1 and a uniform value of 0.5, u starts at 2, falls to 1 and then to -1, so
  // topic 1 is drawn.
  double u = uniform01(rng) * sum;
  const std::size_t k_count = weights.size();
  for (std::size_t k = 0; k < k_count; ++k) {
    u -= weights[k];
    if (u <= 0.0) return static_cast<std::uint32_t>(k);
  }
  return static_cast<std::uint32_t>(k_count - 1);
}

inline double fill_weights(std::vector<double>& p, const std::vector<std::uint32_t>& counts,
                           const std::vector<double>& alpha, const double* column) {
  double sum = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    // Unnormalised collapsed-Gibbs weight. The token being drawn must already be out of `counts`;
    // the returned sum lets draw_topic scale its uniform value instead of normalising p.
    p[k] = (static_cast<double>(counts[k]) + alpha[k]) * column[k];
    sum += p[k];
  }
  return sum;
}

// Runs before the sampling starts because WordColumns::build indexes word_topics with these ids
// unchecked.
void check_ids(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs) {
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) ensure(w < m.word_topics.size(), "word id below the count state's vocabulary");
}

}  // namespace

Matrix topic_model_transform(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs,
                             const TopicModelTransformOptions& o, Progress& progress) {
  check_ids(m, docs);
  PollBudget budget(progress);
  const std::size_t k_count = m.num_topics;
  const std::uint64_t interval = o.sample_interval == 0 ? 1 : o.sample_interval;
  Matrix out(docs.size(), k_count);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(o.seed);
  WordColumns columns;
  std::vector<double> p(k_count);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    double* row = out.data.data() + d * k_count;
    const std::size_t n = doc.size();
    if (n == 0) {
      // With no tokens the answer is the prior mean, and no random number is used.
      for (std::size_t k = 0; k < k_count; ++k) row[k] = m.alpha[k] / m.alpha_sum;
      continue;
    }
    columns.build(m, doc);
    std::vector<const double*> col(n);
    // Pointers are taken only once build has finished, since its resizing can move the values;
    // they hold until the next build.
    for (std::size_t i = 0; i < n; ++i) col[i] = columns.column(doc[i]);
    std::vector<std::uint32_t> counts(k_count, 0);
    std::vector<std::uint32_t> z(n);
    std::vector<double> acc(k_count, 0.0);
    std::uint64_t taken = 0;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = static_cast<std::uint32_t>(uniform_below(rng, k_count));
      ++counts[z[i]];
    }
    const double denom = static_cast<double>(n) + m.alpha_sum;
    for (std::uint64_t s = 1; s <= o.iters; ++s) {
      for (std::size_t i = 0; i < n; ++i) {
        // The token leaves the counts before its weights are computed and returns under its new
        // topic, so the counts add up to n between tokens.
        --counts[z[i]];
        const double sum = fill_weights(p, counts, m.alpha, col[i]);
        z[i] = draw_topic(rng, p, sum);
        ++counts[z[i]];
      }
      budget.spend(n);
      // With the defaults, samples fall after sweeps 15, 20, ..., 60; later sweeps add nothing to
      // the mean but still advance the generator. Testing s > burn_in first keeps the subtraction
      // from wrapping.
      if (s > o.burn_in && taken < o.num_samples && (s - o.burn_in) % interval == 0) {
        for (std::size_t k = 0; k < k_count; ++k) acc[k] += (static_cast<double>(counts[k]) + m.alpha[k]) / denom;
        ++taken;
      }
    }
    // When no sample was taken, for example with iters not above burn_in, the final state of the
    // chain gives the row.
    for (std::size_t k = 0; k < k_count; ++k)
      row[k] = taken > 0 ? acc[k] / static_cast<double>(taken) : (static_cast<double>(counts[k]) + m.alpha[k]) / denom;
  }
  return out;
}

double left_to_right(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs,
                     std::uint64_t num_particles, std::uint64_t seed, Progress& progress) {
  check_ids(m, docs);
  PollBudget budget(progress);
  const std::size_t k_count = m.num_topics;
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  WordColumns columns;
  std::vector<double> p(k_count);
  double total = 0.0;
  for (const auto& doc : docs) {
    const std::size_t n = doc.size();
    if (n == 0) continue;
    columns.build(m, doc);
    std::vector<const double*> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = columns.column(doc[i]);
    std::vector<double> acc(n, 0.0);
    for (std::uint64_t r = 0; r < num_particles; ++r) {
      std::vector<std::uint32_t> counts(k_count, 0);
      std::vector<std::uint32_t> z(n, 0);
      for (std::size_t i = 0; i < n; ++i) {
        // Position i costs i + 1 draws, so the work per particle grows with the square of the
        // document length.
        budget.spend(i + 1);
        // The topics of the earlier tokens are redrawn before word i is scored; z[i] and later
        // entries are not in the counts yet.
        for (std::size_t j = 0; j < i; ++j) {
          --counts[z[j]];
          const double sum = fill_weights(p, counts, m.alpha, col[j]);
          z[j] = draw_topic(rng, p, sum);
          ++counts[z[j]];
        }
        const double sum = fill_weights(p, counts, m.alpha, col[i]);
        // The sum over topics divided by i + alpha_sum is the predictive probability of word i
        // given the topics before it, so it is recorded before z[i] is drawn.
        acc[i] += sum / (static_cast<double>(i) + m.alpha_sum);
        z[i] = draw_topic(rng, p, sum);
        ++counts[z[i]];
      }
    }
    // Particles are averaged before the logarithm is taken, which needs at least one particle.
    for (std::size_t i = 0; i < n; ++i) total += std::log(acc[i] / static_cast<double>(num_particles));
  }
  return total;
}

namespace {

// Indices of `values` (stride apart) in descending total order, stable.
std::vector<std::uint32_t> rank_descending(const double* values, std::size_t count, std::size_t stride) {
  std::vector<std::int64_t> keys(count);
  // Sorting on these keys keeps the comparison a valid ordering even with NaN values, where a
  // plain > would not be.
  for (std::size_t i = 0; i < count; ++i) keys[i] = total_order_key(values[i * stride]);
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] > keys[b]; });
  return order;
}

}  // namespace

TopLists rank_top_word_ids(const Matrix& tw, std::uint64_t n) {
  TopLists out(tw.rows);
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, tw.cols));
  for (std::size_t k = 0; k < tw.rows; ++k) {
    out[k] = rank_descending(tw.data.data() + k * tw.cols, tw.cols, 1);
    out[k].resize(keep);
  }
  return out;
}

std::vector<std::pair<std::size_t, double>> rank_top_documents(const Matrix& dt, std::size_t topic,
                                                               std::uint64_t n) {
  ensure(topic < dt.cols, "topic below the doc_topic columns");
  // Starting at `topic` and stepping by the column count reads one column of the row-major matrix.
  const std::vector<std::uint32_t> order = rank_descending(dt.data.data() + topic, dt.rows, dt.cols);
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, dt.rows));
  std::vector<std::pair<std::size_t, double>> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.emplace_back(order[i], dt.data[order[i] * dt.cols + topic]);
  return out;
}

double js_divergence(const double* p, const double* q, std::size_t n) {
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double m = (p[j] + q[j]) / 2.0;
    // Zero entries contribute nothing and would give log2(0). The test on m matters too, as
    // halving the smallest positive double rounds to 0. For p = (1, 0) and q = (0, 1) each side
    // adds 0.5, giving the maximum of 1.
    if (p[j] > 0.0 && m > 0.0) sum += 0.5 * p[j] * std::log2(p[j] / m);
    if (q[j] > 0.0 && m > 0.0) sum += 0.5 * q[j] * std::log2(q[j] / m);
  }
  return sum > 0.0 ? sum : 0.0;
}

std::vector<std::pair<std::size_t, double>> rank_similar_documents(const Matrix& dt, std::size_t doc,
                                                                   std::uint64_t n) {
  ensure(doc < dt.rows, "doc below the doc_topic rows");
  std::vector<std::pair<std::size_t, double>> all;
  all.reserve(dt.rows);
  const double* p = dt.data.data() + doc * dt.cols;
  for (std::size_t i = 0; i < dt.rows; ++i)
    if (i != doc) all.emplace_back(i, js_divergence(p, dt.data.data() + i * dt.cols, dt.cols));
  // Candidates were added by rising index, so the stable sort leaves ties with the lower index
  // first.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) < total_order_key(b.second);
  });
  all.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, all.size())));
  return all;
}

Matrix topic_divergence_matrix(const Matrix& tw) {
  const std::size_t k_count = tw.rows, v = tw.cols;
  std::vector<double> p(tw.data.size());
  for (std::size_t k = 0; k < k_count; ++k) {
    // Negative zero is the exact neutral start of a sum: a row of -0.0 keeps its sign, which 0.0
    // would lose.
    double sum = -0.0;
    for (std::size_t w = 0; w < v; ++w) sum += tw.data[k * v + w];
    // A row of zeros becomes NaN here, and js_divergence skips such terms, so its divergences come
    // out as 0.
    for (std::size_t w = 0; w < v; ++w) p[k * v + w] = tw.data[k * v + w] / sum;
  }
  Matrix out(k_count, k_count);
  for (std::size_t s = 0; s < k_count; ++s)
    for (std::size_t t = s + 1; t < k_count; ++t) {
      // The divergence is symmetric, so each pair is computed once and written to both halves.
      const double value = js_divergence(p.data() + s * v, p.data() + t * v, v);
      out.data[s * k_count + t] = value;
      out.data[t * k_count + s] = value;
    }
  return out;
}

}  // namespace merova
