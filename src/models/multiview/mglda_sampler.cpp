/*
 * Fits a topic model by collapsed Gibbs sampling over integer count tables. A fit draws a random
 * assignment for each token, builds the counts from those assignments, sweeps repeatedly, then
 * turns the final counts into normalised matrices. The counts and the assignment list describe the
 * same state and must change together: move_token updates the tables, and its callers pass or
 * store the matching assignment. Tokens are visited in document, sentence and token order
 * everywhere, since assignments are found only by a running index. The layout maps a document's
 * sentences and windows to rows of the flat tables.
 */
#include "models/multiview/mglda_sampler.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/uniform.hpp"

namespace merova {

MgLdaLayout mg_lda_layout(std::span<const SentenceDoc> docs, std::uint64_t window) {
  // A window of 0 would make window - 1 wrap around below, and an offset above 255 would not fit
  // the 8 bits that hold it.
  ensure(window >= 1 && window <= kMgLdaMaxWindow, "MGLDA window must be in 1..256");
  MgLdaLayout l;
  l.window_begin.reserve(docs.size() + 1);
  l.sentence_begin.reserve(docs.size() + 1);
  std::uint64_t windows = 0, sentences = 0;
  for (const SentenceDoc& doc : docs) {
    l.window_begin.push_back(windows);
    l.sentence_begin.push_back(sentences);
    // With W = 3, a document of 4 sentences takes 6 windows. One without sentences still takes 2,
    // which no token ever uses, so the window rows are not simply the sentence rows plus a shift.
    windows += doc.size() + (window - 1);
    sentences += doc.size();
    for (const auto& sentence : doc) l.num_tokens += sentence.size();
  }
  // The closing entry lets window_begin[d + 1] work for the last document, and back() gives the
  // total number of rows.
  l.window_begin.push_back(windows);
  l.sentence_begin.push_back(sentences);
  // No single count can exceed the number of tokens, so this one check bounds all the tables for
  // the signed conversion in as_real.
  if (l.num_tokens > INT32_MAX)
    throw_value_error(fmt("MGLDA fits at most {} tokens (the documents hold {})", std::uint64_t{INT32_MAX},
                          l.num_tokens));
  return l;
}

namespace {

// Adds (+1) or removes (-1) one token of word w, sentence s (global index si), document d.
inline void move_token(MgLdaCounts& c, const MgLdaSettings& s, std::size_t d, std::size_t si, std::size_t window,
                       std::uint32_t w, TokenAssignment a, std::uint32_t delta) {
  // The caller must pass the window that matches a.window_offset, and the same assignment for
  // removal as for the earlier addition. Otherwise a count that is already zero wraps to a huge
  // value.
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window;
  if (a.grain == 0) {
    c.global_word[w * kg + a.topic] += delta;
    c.global_topic[a.topic] += delta;
    c.doc_global[d * kg + a.topic] += delta;
    c.doc_global_total[d] += delta;
    // Global topics are counted per document, not per window, but the window still needs its
    // number of global tokens: the choice between the grains is weighed per window.
    c.window_global_total[window] += delta;
  } else {
    c.local_word[w * kl + a.topic] += delta;
    c.local_topic[a.topic] += delta;
    c.window_local[window * kl + a.topic] += delta;
    c.window_local_total[window] += delta;
  }
  // Tokens of both grains count here, so the W entries of a sentence's row add up to its number of
  // tokens.
  c.sentence_window[si * W + a.window_offset] += delta;
}

// A count as a double. Counts stay below 2^31 (the token limit), so the signed conversion,
// one instruction where the unsigned one takes three, gives the same value.
inline double as_real(std::uint32_t n) { return static_cast<double>(static_cast<std::int32_t>(n)); }
inline double as_real(std::size_t n) { return static_cast<double>(n); }

constexpr std::uint32_t kAdd = 1;
constexpr std::uint32_t kRemove = static_cast<std::uint32_t>(-1);  // wraps: subtracts one

}  // namespace

MgLdaCounts mg_lda_counts(std::span<const SentenceDoc> docs, std::uint64_t num_words, const MgLdaSettings& s,
                          std::span<const TokenAssignment> assignments, Progress* progress) {
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window;
  // With no topic of a grain, a draw of that grain would have no topic to choose from.
  ensure(kg >= 1 && kl >= 1, "MGLDA needs at least one topic of each grain");
  MgLdaCounts c;
  c.layout = mg_lda_layout(docs, W);
  c.num_words = num_words;
  ensure(assignments.size() == c.layout.num_tokens, "an assignment per token");
  const std::size_t d = docs.size(), windows = c.layout.window_begin.back(), sentences = c.layout.sentence_begin.back();
  // The total demand of all the tables is put to the plan before the first of them is allocated.
  MemoryPlan()
      .add("num_global_topics", {num_words, kg}, sizeof(std::uint32_t) + sizeof(double))
      .add("num_global_topics", {d, kg}, sizeof(std::uint32_t) + sizeof(double))
      .add("num_local_topics", {num_words, kl}, sizeof(std::uint32_t) + sizeof(double))
      .add("num_local_topics", {windows, kl}, sizeof(std::uint32_t))
      .add("window", {sentences, W}, sizeof(std::uint32_t))
      .check();
  c.global_word.assign(checked_size("num_global_topics", {num_words, kg}), 0);
  c.local_word.assign(checked_size("num_local_topics", {num_words, kl}), 0);
  c.global_topic.assign(kg, 0);
  c.local_topic.assign(kl, 0);
  c.doc_global.assign(checked_size("num_global_topics", {d, kg}), 0);
  c.doc_global_total.assign(d, 0);
  c.window_local.assign(checked_size("the window-topic counts", {windows, kl}), 0);
  c.window_global_total.assign(windows, 0);
  c.window_local_total.assign(windows, 0);
  c.sentence_window.assign(checked_size("the sentence-window counts", {sentences, W}), 0);

  std::size_t token = 0;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t doc = 0; doc < d; ++doc) {
    for (std::size_t sen = 0; sen < docs[doc].size(); ++sen) {
      polls.spend(16 * docs[doc][sen].size() + 1);
      const std::size_t si = c.layout.sentence_begin[doc] + sen;
      for (std::uint32_t w : docs[doc][sen]) {
        // The index runs on across sentences and documents and is never reset, so the assignments
        // must be in exactly this visiting order.
        const TokenAssignment a = assignments[token++];
        ensure(w < num_words, "MGLDA word id out of range");
        // move_token indexes without checks, so the bounds are tested first, and the topic bound
        // depends on the grain. With Kg = 2 and Kl = 5, topic 4 is valid for a local token, but
        // for a global one it would land in the row of another word.
        ensure(a.window_offset < W && a.topic < (a.grain == 1 ? kl : kg), "MGLDA assignment out of range");
        move_token(c, s, doc, si, c.layout.window_begin[doc] + sen + a.window_offset, w, a, kAdd);
      }
    }
  }
  return c;
}

MgLdaCounts mg_lda_initialise(std::span<const SentenceDoc> docs, std::uint64_t num_words, const MgLdaSettings& s,
                              ChaCha8& rng, std::vector<TokenAssignment>& assignments, Progress* progress) {
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window;
  ensure(kg >= 1 && kl >= 1, "MGLDA needs at least one topic of each grain");
  assignments.clear();
  assignments.reserve(mg_lda_layout(docs, W).num_tokens);
  // The prior weights alone set the share, as there are no counts yet: with both at 0.1 it is 0.1
  // / 0.2 = 0.5.
  const double local_share = s.alpha_mix_local / (s.alpha_mix_global + s.alpha_mix_local);
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (const SentenceDoc& doc : docs)
    for (const auto& sentence : doc) {
      polls.spend(4 * sentence.size() + 1);
      for (std::size_t i = 0; i < sentence.size(); ++i) {
        TokenAssignment a;
        // The draws come in a fixed order, offset, grain, topic. Swapping them would give a
        // different start from the same generator state. The largest offset is W - 1, at most 255,
        // so the cast loses nothing.
        a.window_offset = static_cast<std::uint8_t>(uniform_below(rng, W));
        a.grain = uniform01(rng) < local_share ? 1 : 0;
        a.topic = static_cast<std::uint32_t>(uniform_below(rng, a.grain == 1 ? kl : kg));
        assignments.push_back(a);
      }
    }
  // The tables are filled from the finished list by the same routine that rebuilds any state, so
  // the two agree from the start.
  return mg_lda_counts(docs, num_words, s, assignments, progress);
}

// Members are initialised in the order they are declared, so cells has its size before walk asks
// for it; walk must stay declared after cells.
MgLdaScratch::MgLdaScratch(const MgLdaSettings& s)
    : global_factor(s.num_global_topics),
      local_factor(s.num_local_topics),
      cells(checked_size("the MGLDA weight table", {s.window, s.num_global_topics + s.num_local_topics})),
      walk(cells.size()) {}

// Counts and assignments change in place, so a token's weights already reflect the new assignments
// of the tokens before it. On return the tables again hold each token exactly once. If polling
// throws midway they are still consistent, because polls come only between sentences, when no
// token is removed.
void mg_lda_sweep(std::span<const SentenceDoc> docs, const MgLdaSettings& s, MgLdaCounts& c,
                  std::span<TokenAssignment> assignments, MgLdaScratch& scratch, ChaCha8& rng, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window, kt = kg + kl;
  const double v = as_real(c.num_words);
  const double vbg = v * s.beta_global, vbl = v * s.beta_local;
  const double kg_ag = as_real(kg) * s.alpha_global, kl_al = as_real(kl) * s.alpha_local;
  const double mix = s.alpha_mix_global + s.alpha_mix_local;
  double* gfac = scratch.global_factor.data();
  double* lfac = scratch.local_factor.data();
  double* cells = scratch.cells.data();
  const std::size_t num_cells = W * kt;
  std::size_t token = 0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::size_t wb = c.layout.window_begin[d];
    // These row pointers stay valid through the sweep, as move_token changes values but never
    // resizes a table. The loops therefore see each removal and addition through them.
    const std::uint32_t* ndg = c.doc_global.data() + d * kg;
    for (std::size_t sen = 0; sen < docs[d].size(); ++sen) {
      polls.spend(2 * num_cells * docs[d][sen].size() + 1);
      const std::size_t si = c.layout.sentence_begin[d] + sen;
      const std::uint32_t* nsr = c.sentence_window.data() + si * W;
      const std::uint32_t* gv = c.window_global_total.data() + wb + sen;
      const std::uint32_t* lv = c.window_local_total.data() + wb + sen;
      for (std::uint32_t w : docs[d][sen]) {
        TokenAssignment& a = assignments[token++];
        // The token must leave the counts before its weights are computed, as the conditional is
        // given all the other tokens. Left in, it would favour its own current cell.
        move_token(c, s, d, si, wb + sen + a.window_offset, w, a, kRemove);

        const std::uint32_t* ngw = c.global_word.data() + static_cast<std::size_t>(w) * kg;
        const std::uint32_t* nlw = c.local_word.data() + static_cast<std::size_t>(w) * kl;
        const double doc_den = as_real(c.doc_global_total[d]) + kg_ag;
        // The global part does not depend on the window offset, so it is computed once per token
        // and reused for all W rows. Dividing by doc_den cannot be dropped: the local cells lack
        // that factor, so it shifts the balance between the grains.
        for (std::size_t k = 0; k < kg; ++k)
          gfac[k] = (as_real(ngw[k]) + s.beta_global) / (as_real(c.global_topic[k]) + vbg) *
                    (as_real(ndg[k]) + s.alpha_global) / doc_den;
        // Only the word part of a local weight is shared between the rows; the topic share changes
        // with the window and is applied inside the loop over r.
        for (std::size_t k = 0; k < kl; ++k)
          lfac[k] = (as_real(nlw[k]) + s.beta_local) / (as_real(c.local_topic[k]) + vbl);

        for (std::size_t r = 0; r < W; ++r) {
          // The sentence denominator is left out because it is the same for all cells of this
          // token, and the draw needs only relative weights.
          const double A = as_real(nsr[r]) + s.gamma;
          const double G = as_real(gv[r]), L = as_real(lv[r]);
          const double den = G + L + mix;
          // The grain's share of the window times the offset's weight. With G = 3, L = 1 and both
          // mix priors 0.1, den is 4.2 and the global side gets 3.1 / 4.2 of A, the local side 1.1
          // / 4.2.
          const double cg = (G + s.alpha_mix_global) * A / den;
          const double cl = A * (s.alpha_mix_local + L) / den;
          // A window without local tokens has L = 0; the positive prior then keeps the divisor
          // above zero and makes the local topics equally likely within it.
          const double local_den = L + kl_al;
          const std::uint32_t* nvl = c.window_local.data() + (wb + sen + r) * kl;
          double* row = cells + r * kt;
          for (std::size_t k = 0; k < kg; ++k) row[k] = gfac[k] * cg;
          for (std::size_t k = 0; k < kl; ++k)
            row[kg + k] = (as_real(nvl[k]) + s.alpha_local) / local_den * cl * lfac[k];
        }

        // The running total in table order and the walk over it (OrderedWalk's pick is the
        // plain walk's); a uniform cell when the total is not > 0.
        scratch.walk.load(cells, num_cells);
        const std::size_t pick = scratch.walk.total_positive()
                                     ? scratch.walk.pick(uniform01(rng))
                                     : static_cast<std::size_t>(uniform_below(rng, num_cells));
        // Undoes the table layout. With Kg = 2 and Kl = 3 a row has 5 cells, so pick 8 gives row
        // 1, cell 3, which is local topic 3 - 2 = 1.
        const std::size_t r = pick / kt, cell = pick % kt;
        a.window_offset = static_cast<std::uint8_t>(r);
        a.grain = cell < kg ? 0 : 1;
        a.topic = static_cast<std::uint32_t>(cell < kg ? cell : cell - kg);
        // The window is computed from the new offset r, not from the one used for the removal.
        move_token(c, s, d, si, wb + sen + r, w, a, kAdd);
      }
    }
  }
}

// Reads the counts with all tokens in place, unlike the sweep, so the token being scored also
// contributes to its own probability. It changes no state and draws no random numbers, so calling
// it more or less often does not alter the fit.
double mg_lda_log_likelihood(std::span<const SentenceDoc> docs, const MgLdaCounts& c, const MgLdaSettings& s,
                             Progress* progress) {
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window, V = c.num_words;
  if (docs.empty() || W == 0) return 0.0;
  const double v = as_real(V);
  const double vbg = v * s.beta_global, vbl = v * s.beta_local;
  const double kg_ag = as_real(kg) * s.alpha_global, kl_al = as_real(kl) * s.alpha_local;
  const double t_gamma = as_real(W) * s.gamma;
  // The topic-word fractions (N(z, w) + beta) / (N(z) + V beta), word-major: the first factor of
  // every term, computed once instead of once per token.
  std::vector<double> phi_g(V * kg), phi_l(V * kl), doc_g(kg);
  for (std::size_t w = 0; w < V; ++w) {
    for (std::size_t z = 0; z < kg; ++z)
      phi_g[w * kg + z] = (as_real(c.global_word[w * kg + z]) + s.beta_global) /
                          (as_real(c.global_topic[z]) + vbg);
    for (std::size_t z = 0; z < kl; ++z)
      phi_l[w * kl + z] =
          (as_real(c.local_word[w * kl + z]) + s.beta_local) / (as_real(c.local_topic[z]) + vbl);
  }
  double total = 0.0;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(kg + 1);
    const std::size_t wb = c.layout.window_begin[d];
    for (std::size_t z = 0; z < kg; ++z) doc_g[z] = as_real(c.doc_global[d * kg + z]) + s.alpha_global;
    const double doc_den = as_real(c.doc_global_total[d]) + kg_ag;
    for (std::size_t sen = 0; sen < docs[d].size(); ++sen) {
      polls.spend((kg + W * (kl + 8)) * docs[d][sen].size() + 1);
      const std::uint32_t* nsr = c.sentence_window.data() + (c.layout.sentence_begin[d] + sen) * W;
      // The offset counts of a sentence sum to its length, so with this divisor the W values of
      // psi sum to 1. For 4 tokens, W = 3 and gamma = 0.1 it is 4.3.
      const double sentence_den = as_real(docs[d][sen].size()) + t_gamma;
      for (std::uint32_t w : docs[d][sen]) {
        const double* pg = phi_g.data() + static_cast<std::size_t>(w) * kg;
        const double* pl = phi_l.data() + static_cast<std::size_t>(w) * kl;
        // The global mixture is the same in all windows of the token, so it is summed once,
        // outside the window loop.
        double sum_global = 0.0;
        for (std::size_t z = 0; z < kg; ++z) sum_global += pg[z] * doc_g[z] / doc_den;
        double p = 0.0;
        for (std::size_t k = 0; k < W; ++k) {
          const std::size_t win = wb + sen + k;
          const double g = as_real(c.window_global_total[win]);
          const double l = as_real(c.window_local_total[win]);
          const double psi = (as_real(nsr[k]) + s.gamma) / sentence_den;
          const double mix_den = g + l + s.alpha_mix_global + s.alpha_mix_local;
          // The two shares add up to 1 for each window, so p stays a weighted average of the word
          // probabilities of both grains.
          const double pi_g = (g + s.alpha_mix_global) / mix_den, pi_l = (l + s.alpha_mix_local) / mix_den;
          const std::uint32_t* nvl = c.window_local.data() + win * kl;
          const double local_den = l + kl_al;
          double sum_local = 0.0;
          for (std::size_t z = 0; z < kl; ++z)
            sum_local += pl[z] * (as_real(nvl[z]) + s.alpha_local) / local_den;
          p += psi * (pi_g * sum_global + pi_l * sum_local);
        }
        // A probability that is not positive adds nothing, which keeps minus infinity and NaN out
        // of the total.
        if (p > 0.0) total += std::log(p);
      }
    }
  }
  return total;
}

GibbsSchedule mg_lda_schedule(std::uint64_t iters) {
  // The division rounds down, and the max keeps the step from becoming 0 in short fits: 100 sweeps
  // give a step of 4, with trace points after sweeps 1, 5, 9 and so on to 97, then 100; 10 sweeps
  // give a step of 1.
  return {.iters = iters, .check_every = std::max<std::uint64_t>(1, iters / 25), .trace_phase = TracePhase::FromFirst,
          .trace_last = true, .progress_interval = 1};
}

MgLdaFit mg_lda_estimates(const MgLdaCounts& c, const MgLdaSettings& s, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, kt = kg + kl, V = c.num_words;
  // The layout holds one entry more than there are documents, so no document list is needed here
  // and an empty corpus gives D = 0.
  const std::size_t D = c.layout.window_begin.size() - 1;
  const double v = static_cast<double>(V);
  const double vbg = v * s.beta_global, vbl = v * s.beta_local;
  MgLdaFit f;
  f.settings = s;
  f.global_topic_word = Matrix(kg, V);
  f.local_topic_word = Matrix(kl, V);
  for (std::size_t w = 0; w < V; ++w) {
    // The tables are stored by word and the matrices by topic, so the indices swap here. The beta
    // prior keeps a word that a topic never drew above zero, and each topic's row sums to 1.
    for (std::size_t k = 0; k < kg; ++k)
      f.global_topic_word(k, w) =
          (static_cast<double>(c.global_word[w * kg + k]) + s.beta_global) / (static_cast<double>(c.global_topic[k]) + vbg);
    for (std::size_t k = 0; k < kl; ++k)
      f.local_topic_word(k, w) =
          (static_cast<double>(c.local_word[w * kl + k]) + s.beta_local) / (static_cast<double>(c.local_topic[k]) + vbl);
  }
  f.topic_word = Matrix(kt, V);
  // Both matrices have V columns and are stored row by row, so the global rows fill the first Kg *
  // V values and the local rows follow directly.
  std::copy(f.global_topic_word.data.begin(), f.global_topic_word.data.end(), f.topic_word.data.begin());
  std::copy(f.local_topic_word.data.begin(), f.local_topic_word.data.end(), f.topic_word.data.begin() + kg * V);

  f.doc_topic = Matrix(D, kt);
  f.global_doc_topic = Matrix(D, kg);
  const double kg_ag = static_cast<double>(kg) * s.alpha_global;
  std::vector<std::uint64_t> local_sum(kl);
  for (std::size_t d = 0; d < D; ++d) {
    double* row = f.doc_topic.row(d).data();
    polls.spend(kl * (c.layout.window_begin[d + 1] - c.layout.window_begin[d]) + 4 * kt);
    for (std::size_t k = 0; k < kg; ++k) row[k] = static_cast<double>(c.doc_global[d * kg + k]);
    std::fill(local_sum.begin(), local_sum.end(), 0);
    // Local topics have no count per document, so they are summed over the document's windows. A
    // local token is counted in one window only, so nothing is added twice.
    for (std::size_t win = c.layout.window_begin[d]; win < c.layout.window_begin[d + 1]; ++win)
      for (std::size_t k = 0; k < kl; ++k) local_sum[k] += c.window_local[win * kl + k];
    for (std::size_t k = 0; k < kl; ++k) row[kg + k] = static_cast<double>(local_sum[k]);
    double sum = 0.0;
    for (std::size_t k = 0; k < kt; ++k) sum += row[k];
    // These are plain shares without a prior, so a topic the document never used gets 0. A
    // document without tokens has sum 0 and gets equal shares instead, for example 0.25 each with
    // 4 topics.
    for (std::size_t k = 0; k < kt; ++k) row[k] = sum > 0.0 ? row[k] / sum : 1.0 / static_cast<double>(kt);
    const double den = static_cast<double>(c.doc_global_total[d]) + kg_ag;
    // Here the prior is included, unlike in doc_topic, and only global tokens count. A document
    // with none of them gets 1 / Kg for each topic.
    for (std::size_t k = 0; k < kg; ++k)
      f.global_doc_topic(d, k) = (static_cast<double>(c.doc_global[d * kg + k]) + s.alpha_global) / den;
  }
  std::uint64_t global = 0, local = 0;
  for (std::uint32_t n : c.global_topic) global += n;
  for (std::uint32_t n : c.local_topic) local += n;
  // The share of all tokens assigned to the global grain, with the test avoiding 0 / 0 when there
  // are no tokens.
  f.global_fraction = global + local == 0 ? 0.0 : static_cast<double>(global) / static_cast<double>(global + local);
  f.converged = false;
  return f;
}

MgLdaFit fit_mg_lda(std::span<const SentenceDoc> docs, std::uint64_t num_words, const MgLdaSettings& s,
                    std::uint64_t iters, Progress& progress, ChaCha8& rng) {
  std::vector<TokenAssignment> assignments;
  MgLdaCounts counts = mg_lda_initialise(docs, num_words, s, rng, assignments, &progress);
  MgLdaScratch scratch(s);
  // Ties the steps of the schedule to this fit's state. The hooks hold references to the locals
  // above, so sweep, trace_value and the estimates after the run all work on the same counts.
  struct Hooks {
    std::span<const SentenceDoc> docs;
    const MgLdaSettings& s;
    MgLdaCounts& counts;
    std::vector<TokenAssignment>& assignments;
    MgLdaScratch& scratch;
    ChaCha8& rng;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { mg_lda_sweep(docs, s, counts, assignments, scratch, rng, &progress); }
    double trace_value(std::uint64_t) { return mg_lda_log_likelihood(docs, counts, s, &progress); }
    void report(std::uint64_t i) { progress.report(i, iters, {}); }
  } hooks{docs, s, counts, assignments, scratch, rng, iters, progress};
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(mg_lda_schedule(iters), hooks, progress);
  MgLdaFit f = mg_lda_estimates(counts, s, &progress);
  // The estimates know nothing of the run, so the history is added to the result afterwards.
  f.fit_history = trace_history(run.trace);
  return f;
}

}  // namespace merova
