/*
 * Fits topical n-grams from raw token lists to a ranked phrase table. build_phrase_corpus prunes
 * and numbers the words while remembering which kept tokens were neighbours; sample_topical_ngrams
 * builds a chain over those tokens, gives each a random topic and status, sweeps, and turns the
 * final counts into estimates. The chain's tables must agree with its z and x between calls, so a
 * redraw takes a token out, weighs its choices and puts it back, refreshing the cached cell
 * inverses whenever a status count moves. count_phrases then reads runs of status 1 off the
 * result, and top_phrases pools them by text.
 */
#include "models/short_text/topical_ngrams.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

// A document stops being scanned at its first descent; equal neighbours count as in order.
// Documents with fewer than two tokens have no vote, as they are trivially sorted.
bool mostly_sorted_token_order(const RawDocs& docs) {
  std::size_t eligible = 0, sorted = 0;
  for (const auto& doc : docs) {
    if (doc.size() < 2) continue;
    ++eligible;
    bool in_order = true;
    for (std::size_t i = 0; i + 1 < doc.size() && in_order; ++i)
      in_order = !(std::string_view(doc[i + 1]) < std::string_view(doc[i]));
    sorted += in_order ? 1 : 0;
  }
  // A strict majority, doubled to avoid integer division: 2 sorted of 4 gives false, 3 of 4 gives
  // true.
  return eligible > 0 && 2 * sorted > eligible;
}

PhraseCorpus build_phrase_corpus(const RawDocs& docs, std::vector<std::string> doc_names, std::uint64_t min_count,
                                 Progress* progress) {
  ensure(doc_names.size() == docs.size(), "one name per document");
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  // The keys are views into the strings of docs, which saves a copy per token; docs must stay
  // unchanged until the vocabulary has been copied out below.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (const auto& doc : docs) {
    polls.spend(16 * doc.size() + 1);  // a hash look-up per token
    for (const std::string& t : doc) ++counts[t];
  }
  std::vector<std::pair<std::string_view, std::uint64_t>> kept;
  for (const auto& [word, count] : counts)
    if (count >= min_count) kept.emplace_back(word, count);
  if (kept.size() < 2) throw_value_error("vocabulary has fewer than 2 words after min_count pruning");
  // Hash map order is unspecified, so word ids rest on this sort. Words are distinct, so no two
  // entries tie: counts b 3, a 3, c 5 give c id 0, a id 1 and b id 2.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // The ids are narrowed to 32 bits below, and build_pair_index packs two of them into one 64-bit
  // key.
  ensure(kept.size() <= UINT32_MAX, "word ids fit 32 bits");
  std::unordered_map<std::string_view, std::uint32_t> id;
  id.reserve(kept.size());
  PhraseCorpus out;
  Corpus& c = out.corpus;
  c.vocabulary.reserve(kept.size());
  for (const auto& [word, count] : kept) {
    id.emplace(word, static_cast<std::uint32_t>(c.vocabulary.size()));
    c.vocabulary.emplace_back(word);
  }
  const std::size_t v = c.vocabulary.size();
  out.tokens.resize(docs.size());
  c.docs.resize(docs.size());
  c.doc_freqs.assign(v, 0);
  c.word_counts.assign(v, 0);
  // SIZE_MAX is no document's index, so a word's first occurrence counts towards its document
  // frequency, even in document 0.
  std::vector<std::size_t> last_doc(v, SIZE_MAX);
  bool any_pair = false;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(16 * docs[d].size() + 1);
    PhraseDoc& tokens = out.tokens[d];
    // Tracks whether the raw token just before was kept. For raw tokens a b q c d with q pruned,
    // the kept a b c d get adjacent false, true, false, true: c does not become a neighbour of b.
    bool previous_kept = false;
    for (const std::string& t : docs[d]) {
      const auto it = id.find(t);
      if (it == id.end()) {
        previous_kept = false;
        continue;
      }
      tokens.push_back(PhraseToken{it->second, previous_kept});
      previous_kept = true;
    }
    // Two kept tokens are enough here, adjacent or not.
    any_pair = any_pair || tokens.size() >= 2;
    std::vector<std::uint32_t>& ids = c.docs[d];
    ids.reserve(tokens.size());
    for (const PhraseToken& t : tokens) {
      ids.push_back(t.word);
      ++c.word_counts[t.word];
      // For a document a b a, the second a finds last_doc already at d: its word count rises by 2
      // and its document frequency by 1.
      if (last_doc[t.word] != d) last_doc[t.word] = d, ++c.doc_freqs[t.word];
    }
  }
  if (!any_pair) throw_value_error("every document has fewer than 2 in-vocabulary tokens after pruning");
  c.doc_names = std::move(doc_names);
  c.doc_labels.assign(docs.size(), std::string());
  return out;
}

// The pair numbers become rows of the chain's pair_topic table, so they are dense and depend only
// on the order of the tokens.
PairIndex build_pair_index(std::span<const PhraseDoc> docs, PollBudget* polls) {
  PairIndex index;
  index.token_pair.resize(docs.size());
  std::unordered_map<std::uint64_t, std::uint64_t> pair_of;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const PhraseDoc& doc = docs[d];
    std::vector<std::uint64_t>& out = index.token_pair[d];
    if (polls) polls->spend(8 * doc.size() + 1);
    out.assign(doc.size(), kNoPair);
    // Starts at 1 because each pair reads the token before; a document's first token keeps
    // kNoPair.
    for (std::size_t i = 1; i < doc.size(); ++i) {
      if (!doc[i].adjacent) continue;
      // The previous word takes the upper 32 bits, so the order of the two words matters: (3, 7)
      // and (7, 3) get different keys.
      const std::uint64_t key = (static_cast<std::uint64_t>(doc[i - 1].word) << 32) | doc[i].word;
      // The current size is offered as the new index and ignored when the key exists: pairs (0,1),
      // (1,2), (0,1) get 0, 1, 0.
      const auto [it, inserted] = pair_of.emplace(key, index.pairs.size());
      if (inserted) index.pairs.emplace_back(doc[i - 1].word, doc[i].word);
      out[i] = it->second;
    }
  }
  return index;
}

namespace {

// R = u P; the first index after whose subtraction R is below 0, else the last positive weight
// (0 when there is none).
std::size_t pick_strictly_below(const double* w, std::size_t n, double total, double u) {
  // With weights 1, 2, 1 and u = 0.5, r starts at 2, falls to 1 and then to -1, so index 1 is
  // picked.
  double r = u * total;
  for (std::size_t i = 0; i < n; ++i) {
    r -= w[i];
    // Strictly below, so a leading zero weight is not picked when u is 0: r stays at 0 and the
    // walk goes on.
    if (r < 0.0) return i;
  }
  // Rounding in the subtractions can leave r at or above 0 after the last weight; falling back to
  // the last positive weight keeps an outcome of weight zero from being chosen.
  for (std::size_t i = n; i-- > 0;)
    if (w[i] > 0.0) return i;
  return 0;
}

}  // namespace

TopicalNGramsChain make_topical_ngrams_chain(std::span<const PhraseDoc> docs, std::size_t num_words,
                                             std::uint64_t num_topics, const TopicalNGramsPriors& priors,
                                             PollBudget* polls) {
  const std::size_t k = num_topics, v = num_words, d_count = docs.size();
  ensure(k >= 1, "at least one topic");
  // The tables whose sizes are already known are checked before anything is allocated. The pair
  // table has to wait until build_pair_index has counted the distinct pairs.
  checked_size("num_topics", {v, 2, k, sizeof(std::uint64_t)});
  checked_size("num_topics", {d_count, k, sizeof(std::uint64_t)});
  MemoryPlan()
      .add("num_topics", {v, 2, k}, sizeof(std::uint64_t) + sizeof(double))
      .add("num_topics", {d_count, k}, sizeof(std::uint64_t) + sizeof(double))
      .add("num_topics", {v, k}, sizeof(double))
      .check();
  // The sampler uses words as table rows without checking them again, so an id at or above v would
  // reach outside the tables.
  for (const PhraseDoc& doc : docs)
    for (const PhraseToken& t : doc) ensure(t.word < v, "token words lie below the vocabulary size");
  TopicalNGramsChain n;
  n.docs = docs;
  n.index = build_pair_index(docs, polls);
  checked_size("num_topics", {n.index.pairs.size(), k, sizeof(std::uint64_t)});
  MemoryPlan().add("num_topics", {n.index.pairs.size(), k}, sizeof(std::uint64_t)).check();
  n.k = k;
  n.v = v;
  n.priors = priors;
  n.doc_topic.assign(d_count * k, 0);
  n.word_topic.assign(v * k, 0);
  n.topic.assign(k, 0);
  n.pair_topic.assign(n.index.pairs.size() * k, 0);
  n.prev_topic.assign(v * k, 0);
  n.status.assign(v * 2 * k, 0);
  // The value refresh_cell would give for zero counts; with both deltas at 1 it is 0.5. Starting
  // here keeps the cache right for cells that are not touched.
  n.cell_inverse.assign(v * k, 1.0 / (priors.delta1 + priors.delta2));
  n.z.resize(d_count);
  n.x.resize(d_count);
  for (std::size_t d = 0; d < d_count; ++d) {
    if (polls) polls->spend(docs[d].size() + 1);
    n.z[d].assign(docs[d].size(), 0);
    n.x[d].assign(docs[d].size(), 0);
  }
  // Room for two statuses per topic; a token that is not adjacent uses the first K slots.
  n.weights.resize(2 * k);
  return n;
}

// Call it once per token, in document order, after z and x of the token are set. A second call
// would count the token twice.
void topical_ngrams_add_token(TopicalNGramsChain& n, std::size_t d, std::size_t i) {
  const PhraseDoc& doc = n.docs[d];
  const std::uint64_t zi = n.z[d][i];
  const std::uint8_t xi = n.x[d][i];
  const std::uint32_t w = doc[i].word;
  ++n.nd(d)[zi];
  // Every token after the first is counted in the cell of its predecessor, including one that is
  // not adjacent, which goes in with status 0.
  if (i >= 1) {
    ++n.s(doc[i - 1].word, xi, n.z[d][i - 1]);
    n.refresh_cell(doc[i - 1].word, n.z[d][i - 1]);
  }
  // A token's word is counted in one of two places: the unigram tables for status 0, or the pair
  // and previous-word tables for status 1. The status 1 branch needs a real pair index, since
  // kNoPair would point far outside pair_topic.
  if (xi == 0) {
    ++n.nw(w)[zi], ++n.topic[zi];
  } else {
    ++n.c(n.index.token_pair[d][i])[zi], ++n.r(doc[i - 1].word)[zi];
    ++n.continuing;
  }
}

// The tables must already count this token. On return they match z and x again, with the token
// under its new topic and status.
void topical_ngrams_redraw_token(TopicalNGramsChain& n, std::size_t d, std::size_t i, double u) {
  const std::size_t k = n.k;
  const TopicalNGramsPriors& priors = n.priors;
  const double alpha = priors.alpha, beta = priors.beta, gamma = priors.gamma;
  const double v_beta = static_cast<double>(n.v) * beta, v_gamma = static_cast<double>(n.v) * gamma;
  double* wt = n.weights.data();
  const PhraseDoc& doc = n.docs[d];
  std::uint64_t* nd = n.nd(d);
  std::uint64_t* zd = n.z[d].data();
  std::uint8_t* xd = n.x[d].data();
  const std::uint32_t w = doc[i].word;
  const std::uint64_t old_z = zd[i];
  const bool has_next = i + 1 < doc.size();
  std::uint64_t* nw = n.nw(w);
  // The next token's status is counted after this token's word under this token's topic: each
  // topic t weighs it by its share of the cell (w, t).
  const std::uint8_t next = has_next ? xd[i + 1] : 0;
  const double next_prior = next == 1 ? priors.delta2 : priors.delta1;
  const std::uint64_t* next_row = &n.s(w, next, 0);
  const double* cell_inverse = n.cell_inverse.data() + static_cast<std::size_t>(w) * k;
  // This token's topic also names the cell its successor's status is counted in, so leaving old_z
  // moves two counts: the document's topic count and the successor's entry in cell (w, old_z).
  --nd[old_z];
  if (has_next) {
    --n.s(w, next, old_z);
    n.refresh_cell(w, old_z);
  }
  std::uint64_t new_z;
  if (doc[i].adjacent) {
    const std::uint32_t p = doc[i - 1].word;
    const std::uint64_t y = zd[i - 1];
    const std::uint64_t j = n.index.token_pair[d][i];
    const std::uint8_t old_x = xd[i];
    std::uint64_t* c = n.c(j);
    std::uint64_t* r = n.r(p);
    // The own status must leave cell (p, y) before s0 and s1 are read, or the token would favour
    // the status it already has.
    --n.s(p, old_x, y);
    n.refresh_cell(p, y);
    if (old_x == 1) {
      --c[old_z], --r[old_z];
      --n.continuing;
    } else {
      --nw[old_z], --n.topic[old_z];
    }
    // The division by the cell's total is left out: it is the same for both statuses and all
    // topics, so it cannot change the pick.
    const double s0 = static_cast<double>(n.s(p, 0, y)) + priors.delta1;
    const double s1 = static_cast<double>(n.s(p, 1, y)) + priors.delta2;
    // The weights of topic t's two statuses. The next token's status takes its share of the
    // cell (w, t), which this token's own status joins first when it is the same cell (p = w,
    // t = y): that one topic is weighed again with a division of its own.
    for (std::size_t t = 0; t < k; ++t) {
      double scale = static_cast<double>(nd[t]) + alpha;
      if (has_next) scale *= (static_cast<double>(next_row[t]) + next_prior) * cell_inverse[t];
      // Status 0 sits at 2t and status 1 at 2t + 1, which is what the division and remainder after
      // the pick undo.
      wt[2 * t] = (static_cast<double>(nw[t]) + beta) / (static_cast<double>(n.topic[t]) + v_beta) * s0 * scale;
      wt[2 * t + 1] = (static_cast<double>(c[t]) + gamma) / (static_cast<double>(r[t]) + v_gamma) * s1 * scale;
    }
    // Here the own status and the next one share a cell, so the cell gains one token and the
    // matching status gains one too. With counts 2 and 1 for statuses 0 and 1, deltas of 1 and
    // next = 1, the cell is 3 + 2 + 1 = 6; the next token's share is 2/6 if this token takes
    // status 0 and 3/6 if it takes status 1.
    if (has_next && p == w) {
      const double held = static_cast<double>(next_row[y]) + next_prior;
      const double cell = static_cast<double>(n.s(w, 0, y) + n.s(w, 1, y)) + (priors.delta1 + priors.delta2) + 1.0;
      const double scale = (static_cast<double>(nd[y]) + alpha) / cell;
      wt[2 * y] = (static_cast<double>(nw[y]) + beta) / (static_cast<double>(n.topic[y]) + v_beta) * s0 *
                  (scale * (held + (next == 0 ? 1.0 : 0.0)));
      wt[2 * y + 1] = (static_cast<double>(c[y]) + gamma) / (static_cast<double>(r[y]) + v_gamma) * s1 *
                      (scale * (held + (next == 1 ? 1.0 : 0.0)));
    }
    double total = 0.0;
    for (std::size_t t = 0; t < k; ++t) total += wt[2 * t + 1] + wt[2 * t];
    // Slot 7, for instance, means topic 3 with status 1.
    const std::size_t pick = pick_strictly_below(wt, 2 * k, total, u);
    new_z = pick / 2;
    const auto new_x = static_cast<std::uint8_t>(pick % 2);
    xd[i] = new_x;
    // Goes back into the same cell (p, y), since the previous token's topic did not change; only
    // the status may differ.
    ++n.s(p, new_x, y);
    n.refresh_cell(p, y);
    if (new_x == 1) {
      ++c[new_z], ++r[new_z];
      ++n.continuing;
    } else {
      ++nw[new_z], ++n.topic[new_z];
    }
  } else {
    // A token that is not adjacent has status 0 throughout, so its word is always in the unigram
    // tables and only the topic is drawn.
    --nw[old_z], --n.topic[old_z];
    double total = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
      wt[t] = (static_cast<double>(nd[t]) + alpha) *
              ((static_cast<double>(nw[t]) + beta) / (static_cast<double>(n.topic[t]) + v_beta));
      // A status 0 of this token's own in the cell (w, t) stays counted: it does not move.
      if (has_next) wt[t] *= (static_cast<double>(next_row[t]) + next_prior) * cell_inverse[t];
      total += wt[t];
    }
    new_z = pick_strictly_below(wt, k, total, u);
    ++nw[new_z], ++n.topic[new_z];
  }
  zd[i] = new_z;
  ++nd[new_z];
  // The successor keeps its status but is now filed under the new topic. Skipping this would make
  // the successor's own redraw subtract from a cell that never counted it.
  if (has_next) {
    ++n.s(w, next, new_z);
    n.refresh_cell(w, new_z);
  }
}

void topical_ngrams_sweep(TopicalNGramsChain& n, ChaCha8& rng, PollBudget* polls) {
  for (std::size_t d = 0; d < n.docs.size(); ++d) {
    // The work is put at 2K weights per token, plus one so that empty documents also spend
    // something.
    if (polls) polls->spend(n.docs[d].size() * 2 * n.k + 1);
    for (std::size_t i = 0; i < n.docs[d].size(); ++i) topical_ngrams_redraw_token(n, d, i, uniform01(rng));
  }
}

TopicalNGramsFit sample_topical_ngrams(std::span<const PhraseDoc> docs, std::size_t num_words, std::uint64_t num_topics,
                                       std::uint64_t iters, const TopicalNGramsPriors& priors, Progress& progress,
                                       ChaCha8& rng) {
  // Every pass over a large corpus takes seconds: each spends its work on `polls`.
  PollBudget polls(progress);
  TopicalNGramsChain n = make_topical_ngrams_chain(docs, num_words, num_topics, priors, &polls);
  const std::size_t k = n.k, v = n.v, d_count = docs.size();
  // The start is drawn and counted token by token, because add_token reads the topic of the token
  // before.
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(4 * docs[d].size() + 1);
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      n.z[d][i] = uniform_below(rng, k);
      // The top bit of a 32-bit draw gives 0 or 1 with equal chance. A token that is not adjacent
      // takes no draw, so changing this condition would shift all later draws.
      n.x[d][i] = docs[d][i].adjacent ? static_cast<std::uint8_t>(rng.next_u32() >> 31) : 0;
      topical_ngrams_add_token(n, d, i);
    }
  }

  // After every sweep a trace point, the count of continuing tokens, and a report.
  struct Hooks {
    TopicalNGramsChain& chain;
    ChaCha8& rng;
    std::uint64_t iters;
    Progress& progress;
    PollBudget& polls;
    void sweep(std::uint64_t) { topical_ngrams_sweep(chain, rng, &polls); }
    // The count is kept up to date by each add and redraw, so a trace point needs no pass over the
    // tokens.
    double trace_value(std::uint64_t) { return static_cast<double>(chain.continuing); }
    void report(std::uint64_t s) { progress.report(s, iters, {}); }
  } hooks{n, rng, iters, progress, polls};
  const GibbsSchedule schedule{.iters = iters, .check_every = 1, .progress_interval = 1};
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress);

  TopicalNGramsFit fit;
  fit.fit_history = trace_history(run.trace);
  fit.num_topics = k;
  fit.num_words = v;
  fit.alpha = priors.alpha;
  const double v_beta = static_cast<double>(v) * priors.beta;
  fit.topic_word = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t) {
    // Uses status-0 tokens alone, in the numerator and the denominator, so each row sums to 1 up
    // to rounding. A topic without such tokens gets beta / (V beta) = 1/V for each word.
    const double denominator = static_cast<double>(n.topic[t]) + v_beta;
    for (std::size_t w = 0; w < v; ++w)
      fit.topic_word(t, w) = (static_cast<double>(n.word_topic[w * k + t]) + priors.beta) / denominator;
  }
  fit.doc_topic = Matrix(d_count, k);
  fit.doc_lengths.resize(d_count);
  const double k_alpha = static_cast<double>(k) * priors.alpha;
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(k + 1);
    const std::size_t len = docs[d].size();
    fit.doc_lengths[d] = len;
    // Tokens of both statuses count here, so the topic counts add up to len. With K = 2, alpha = 1
    // and counts 3 and 1, the row is 4/6 and 2/6.
    for (std::size_t t = 0; t < k; ++t)
      fit.doc_topic(d, t) = len == 0 ? 1.0 / static_cast<double>(k)
                                     : (static_cast<double>(n.nd(d)[t]) + priors.alpha) /
                                           (static_cast<double>(len) + k_alpha);
  }
  // Moves the token states out of the chain, which must not be swept or counted into afterwards.
  fit.assignments = std::move(n.z);
  fit.bigram_status = std::move(n.x);
  return fit;
}

std::vector<PhraseCount> count_phrases(std::span<const PhraseDoc> tokens,
                                       std::span<const std::vector<std::uint64_t>> assignments,
                                       std::span<const std::vector<std::uint8_t>> statuses, Progress* progress) {
  ensure(assignments.size() == tokens.size() && statuses.size() == tokens.size(), "one sequence per document");
  // An ordered map, because its order of words and then topic later settles ties between equal
  // counts.
  std::map<std::pair<std::vector<std::uint32_t>, std::uint64_t>, std::uint64_t> counts;
  std::vector<std::uint32_t> words;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t d = 0; d < tokens.size(); ++d) {
    const std::size_t len = tokens[d].size();
    polls.spend(32 * len + 1);  // a map look-up per phrase
    ensure(assignments[d].size() == len && statuses[d].size() == len, "one topic and one status per token");
    std::size_t m = 0;
    while (m + 1 < len) {
      // e ends up one past the run of status 1 that follows m. Statuses 0 1 1 0 1 give the phrases
      // [0, 3) and [3, 5).
      std::size_t e = m + 1;
      while (e < len && statuses[d][e] == 1) ++e;
      if (e > m + 1) {
        words.clear();
        for (std::size_t i = m; i < e; ++i) words.push_back(tokens[d][i].word);
        // The last token's topic stands for the whole phrase, so the same words ending in
        // different topics are separate entries.
        ++counts[{words, assignments[d][e - 1]}];
        // Jumping to e keeps phrases from overlapping; the token there did not continue the run,
        // so it can start the next one.
        m = e;
      } else {
        ++m;
      }
    }
  }
  std::vector<PhraseCount> table;
  table.reserve(counts.size());
  for (auto& [key, count] : counts) table.push_back(PhraseCount{key.first, key.second, count});
  // The map's order is (words, topic); a stable sort by count keeps it among equal counts.
  std::stable_sort(table.begin(), table.end(), [](const PhraseCount& a, const PhraseCount& b) { return a.count > b.count; });
  return table;
}

std::vector<std::pair<std::string, double>> top_phrases(std::span<const PhraseCount> table,
                                                        const std::vector<std::string>& vocabulary, std::uint64_t n,
                                                        std::optional<std::uint64_t> topic,
                                                        std::optional<std::uint64_t> max_len) {
  // Entries with equal text merge across topics: a b with count 3 in topic 0 and 2 in topic 2
  // becomes 5. The map's byte order also breaks ties in the stable sort below.
  std::map<std::string, std::uint64_t> pooled;  // by text bytes
  std::uint64_t total = 0;
  std::string text;
  for (const PhraseCount& p : table) {
    if (topic && p.topic != *topic) continue;
    if (max_len && p.words.size() > *max_len) continue;
    text.clear();
    for (std::size_t i = 0; i < p.words.size(); ++i) {
      ensure(p.words[i] < vocabulary.size(), "phrase words lie below the vocabulary size");
      if (i > 0) text += ' ';
      text += vocabulary[p.words[i]];
    }
    pooled[text] += p.count;
    // Sums all entries that pass the filters, including texts later cut by n, so the shares may
    // add up to less than 1: counts 5, 3, 2 with n = 2 give 0.5 and 0.3.
    total += p.count;
  }
  std::vector<std::pair<std::string, double>> out;
  // Guards the division below when the filters leave nothing.
  if (total == 0) return out;
  std::vector<std::pair<std::string, std::uint64_t>> ranked(pooled.begin(), pooled.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // An n beyond the number of texts returns them all, and n = 0 returns none.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, ranked.size()));
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    out.emplace_back(std::move(ranked[i].first), static_cast<double>(ranked[i].second) / static_cast<double>(total));
  return out;
}

}  // namespace merova
