/*
 * Draws the random start and the collapsed Gibbs sweeps of a topic model in which a document's
 * tokens may take only its listed topics, or all topics if its list is empty. A sweep takes each
 * token out of the word, topic and document counts, weighs the allowed topics, draws one and puts
 * the token back. The serial path works on the model's own tables, the batch path runs the same
 * code on each block's tables. The scratch rows must be all zero between documents.
 */
#include "models/labeled_lda/labeled_gibbs.hpp"

#include <numeric>

#include "core/base/error.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/init.hpp"

namespace merova {

LabeledScratch::LabeledScratch(std::size_t k) : doc_counts(k, 0), weights(k, 0.0), word_counts(k, 0), all_topics(k) {
  std::iota(all_topics.begin(), all_topics.end(), std::uint64_t{0});
}

void init_topic_model_labeled(TopicModel& m, std::span<const DocIds> docs, const LabelLists& labels,
                              MultiplicativePcg128& rng) {
  ensure(labels.size() == docs.size(), "one label list per document");
  const std::uint64_t k = m.num_topics;
  // The lists are checked in full before the first draw, so a bad one stops the start before it
  // assigns a token.
  for (const auto& list : labels)
    for (std::uint64_t t : list) ensure(t < k, "label lists name topics below K");
  init_topic_model_with(m, docs, [&](std::size_t d, std::uint32_t) -> std::uint32_t {
    const auto& list = labels[d];
    if (list.empty()) return static_cast<std::uint32_t>(uniform_below(rng, k));
    // The draw picks a position in the list, not a topic: with {2, 5, 7}, position 1 gives topic
    // 5.
    return static_cast<std::uint32_t>(list[uniform_below(rng, list.size())]);
  });
}

namespace {

// Resamples every token of one document. The word's row is scattered into `word_counts` once
// per token, so each allowed topic reads its count there instead of scanning the row.
void sample_doc_labeled(std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t* totals, DocIds& z,
                        const DocIds& words, std::span<const std::uint64_t> allowed, const SparsePriors& p,
                        MultiplicativePcg128& rng, LabeledScratch& s) {
  const std::size_t n = words.size();
  if (n == 0) return;
  ensure(z.size() == n, "assignments cover the document");
  const std::size_t k_total = p.num_topics;
  const std::uint32_t mask = p.topic_mask, bits = p.topic_bits;
  const double beta = p.beta, beta_sum = p.beta_sum;
  const double* alpha = p.alpha;

  // A single allowed topic is every token's only outcome; the draw is still consumed.
  if (allowed.size() == 1) {
    const std::uint32_t only = static_cast<std::uint32_t>(allowed[0]);
    // The shortcut holds only if no token would move. Otherwise the full loop runs, to carry
    // tokens and their counts over to the single topic.
    bool all_there = true;
    for (std::uint32_t t : z) all_there = all_there && t == only;
    if (all_there) {
      for (std::size_t i = 0; i < n; ++i) rng.next_u64();
      return;
    }
  }

  std::uint32_t* nd = s.doc_counts.data();
  std::uint32_t* cw = s.word_counts.data();
  double* weight = s.weights.data();
  // Document counts are rebuilt from the assignments, and the range check comes before the index
  // is used.
  for (std::uint32_t t : z) {
    ensure(t < k_total, "assignments name topics below K");
    ++nd[t];
  }
  const std::size_t na = allowed.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = words[i], old = z[i];
    std::vector<std::uint32_t>& row = rows[w];
    // The token leaves all three counts before the weights are formed, since its new topic is
    // drawn given the other tokens only.
    row_remove(row, old, mask, bits);
    --totals[old];
    --nd[old];

    for (std::uint32_t e : row) {
      if (e == 0) break;
      // An entry packs the count above the topic bits, and a zero entry ends the used part. With 4
      // topic bits, 53 is count 3 of topic 5.
      cw[e & mask] = e >> bits;
    }
    double total = 0.0;
    for (std::size_t j = 0; j < na; ++j) {
      const std::size_t t = allowed[j];
      // With word count 3, beta 0.01, document count 2, alpha 0.1, topic total 100 and beta_sum 1,
      // the weight is 3.01 * 2.1 / 101, about 0.063.
      const double x = ((static_cast<double>(cw[t]) + beta) * (static_cast<double>(nd[t]) + alpha[t])) /
                       (static_cast<double>(totals[t]) + beta_sum);
      weight[j] = x;
      total += x;
    }
    // The row is unchanged since the scatter, so this clears exactly the cells set there. A
    // leftover would be taken for a count of the next word.
    for (std::uint32_t e : row) {
      if (e == 0) break;
      cw[e & mask] = 0;
    }

    const std::size_t pick = pick_by_subtraction(std::span<const double>(weight, na), total * uniform01(rng));
    // `pick` indexes the allowed list and has to be mapped back to a topic number.
    const std::uint32_t topic = static_cast<std::uint32_t>(allowed[pick]);
    row_add(row, topic, mask, bits);
    ++totals[topic];
    ++nd[topic];
    z[i] = topic;
  }
  // `z` now holds the final topics, the only ones with a nonzero document count, so this empties
  // the row for the next document.
  for (std::uint32_t t : z) nd[t] = 0;
}

}  // namespace

void sample_docs_labeled(std::vector<std::vector<std::uint32_t>>& rows, std::vector<std::uint32_t>& totals,
                         std::span<DocIds> assignments, std::span<const DocIds> docs,
                         std::span<const std::vector<std::uint64_t>> labels, const SparsePriors& p,
                         MultiplicativePcg128& rng, LabeledScratch& s) {
  const std::size_t k = p.num_topics;
  ensure(assignments.size() == docs.size() && labels.size() == docs.size(), "one assignment and label list per document");
  ensure(totals.size() == k && s.all_topics.size() == k, "totals and scratch hold K topics");
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& list = labels[d];
    // The sampler uses these numbers as unchecked indices into its K-sized rows.
    for (std::uint64_t t : list) ensure(t < k, "label lists name topics below K");
    const std::span<const std::uint64_t> allowed = list.empty() ? std::span<const std::uint64_t>(s.all_topics)
                                                                : std::span<const std::uint64_t>(list);
    sample_doc_labeled(rows, totals.data(), assignments[d], docs[d], allowed, p, rng, s);
  }
}

void sweep_batch_labeled(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, const LabelLists& labels,
                         std::uint64_t batch) {
  ensure(labels.size() == docs.size(), "one label list per document");
  const SparsePriors priors = sparse_priors(m);
  const std::span<const std::vector<std::uint64_t>> all(labels);
  // Each call makes its own scratch, so blocks share no working rows. Labels are indexed by the
  // whole corpus, hence the offset: a block of 20 documents starting at 40 reads lists 40 to 59.
  run_block_batch(ctx, m, docs, batch,
                  [&](SweepBlock& b, MultiplicativePcg128& rng, std::span<DocIds> z, std::span<const DocIds> words) {
                    LabeledScratch scratch(priors.num_topics);
                    sample_docs_labeled(b.rows, b.totals, z, words, all.subspan(b.docs.begin, words.size()), priors,
                                        rng, scratch);
                  });
}

}  // namespace merova
