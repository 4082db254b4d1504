/*
 * Trains float vectors for words, groups and optional controls by predicting each kept word from
 * the mean of its neighbours and labels against randomly drawn words, then reads positions,
 * distances and nearest words from the result. fit_party_embeddings owns the tables and lends them
 * to train_document, which updates them in place one position at a time. One generator serves
 * initialisation, subsampling, window sizes and negative draws, so adding, dropping or reordering
 * a draw changes every later result. Label rows hold the groups first and the controls after them.
 * The functions after training only read the finished model.
 */
#include "models/text_scaling/party_embeddings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/base/vector_clones.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/reduce/pca.hpp"

namespace merova {

namespace {

// (next_u32 >> 8) * 2^-24: a uniform float in [0, 1).
float uniform_f32(ChaCha8& rng) { return static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f; }

// Scores of up to kBatch = 8 targets against h at once, one target per lane: each score is
// summed from 0 in component order, exactly as one dot product would (products rounded to
// float, then added), but the eight sums run side by side. Eight components of the eight rows
// are loaded as an 8 x 8 block and transposed, so lane k of column j holds row k's component
// j. Unused lanes read a row of zeros.
constexpr std::size_t kBatch = 8;
using Floats8 = float __attribute__((vector_size(32)));
using Lanes8 = int __attribute__((vector_size(32)));

// Transposes in three rounds; shuffle indices 0 to 7 pick from the first operand and 8 to 15 from
// the second. With rows a to h, t[0] starts a0 b0 a1 b1, u[0] is a0 b0 c0 d0 a4 b4 c4 d4 and u[4]
// is the same for e to h. Joining their low halves gives column 0 and their high halves column 4.
[[gnu::always_inline]] inline void transpose8(Floats8 (&r)[8]) {
  constexpr Lanes8 lo{0, 8, 1, 9, 4, 12, 5, 13}, hi{2, 10, 3, 11, 6, 14, 7, 15};
  constexpr Lanes8 even_pairs{0, 1, 8, 9, 4, 5, 12, 13}, odd_pairs{2, 3, 10, 11, 6, 7, 14, 15};
  constexpr Lanes8 low_halves{0, 1, 2, 3, 8, 9, 10, 11}, high_halves{4, 5, 6, 7, 12, 13, 14, 15};
  Floats8 t[8], u[8];
  for (int q = 0; q < 4; ++q) {
    t[2 * q] = __builtin_shuffle(r[2 * q], r[2 * q + 1], lo);
    t[2 * q + 1] = __builtin_shuffle(r[2 * q], r[2 * q + 1], hi);
  }
  for (int q = 0; q < 2; ++q) {
    u[4 * q] = __builtin_shuffle(t[4 * q], t[4 * q + 2], even_pairs);
    u[4 * q + 1] = __builtin_shuffle(t[4 * q], t[4 * q + 2], odd_pairs);
    u[4 * q + 2] = __builtin_shuffle(t[4 * q + 1], t[4 * q + 3], even_pairs);
    u[4 * q + 3] = __builtin_shuffle(t[4 * q + 1], t[4 * q + 3], odd_pairs);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = __builtin_shuffle(u[j], u[j + 4], low_halves);
    r[j + 4] = __builtin_shuffle(u[j], u[j + 4], high_halves);
  }
}

// Reads d floats from all eight rows whether or not a lane is in use, so each pointer must lead to
// at least d values.
[[gnu::always_inline]] inline void dot_batch(const float* h, const std::array<const float*, kBatch>& rows,
                                             std::size_t d, float* scores) {
  Floats8 s{};
  std::size_t c = 0;
  // Whole blocks of eight components go through the transpose and the rest one by one: d = 20
  // takes two blocks, then 4 single columns.
  for (; c + 8 <= d; c += 8) {
    Floats8 block[8];
    // memcpy lets a row start at any float address, without the 32-byte alignment of the vector
    // type.
    for (std::size_t k = 0; k < kBatch; ++k) std::memcpy(&block[k], rows[k] + c, sizeof(Floats8));
    transpose8(block);
    for (std::size_t j = 0; j < 8; ++j) s = s + h[c + j] * block[j];
  }
  for (; c < d; ++c) {
    const Floats8 column{rows[0][c], rows[1][c], rows[2][c], rows[3][c],
                         rows[4][c], rows[5][c], rows[6][c], rows[7][c]};
    s = s + h[c] * column;
  }
  for (std::size_t k = 0; k < kBatch; ++k) scores[k] = s[k];
}

// Scores one target alone, for batches in which a target repeats.
[[gnu::always_inline]] inline float dot_f32(const float* a, const float* b, std::size_t d) {
  float s = 0.0f;
  for (std::size_t c = 0; c < d; ++c) s += a[c] * b[c];
  return s;
}

[[gnu::always_inline]] inline void add_to(float* dst, const float* src, std::size_t d) {
  for (std::size_t c = 0; c < d; ++c) dst[c] += src[c];
}

// The negative-sampling distribution: cumulative weights max(count, 1)^0.75 in id order; a
// draw is the smallest id whose cumulative weight reaches u * total (capped at the last id).
// A guide table of the first candidate per equal slice of [0, total] narrows each bisection
// to the ids of one slice; the answer is the same as that of a bisection over all ids.
class NegativeSampler {
 public:
  // Needs at least one count, since draw reads the last index; check_input ensures num_words >= 1.
  // A count of 0 weighs as 1, so such a word can still be drawn. Counts {1, 16} weigh 1 and 8,
  // giving cumulative weights {1, 9}.
  explicit NegativeSampler(const std::vector<std::uint32_t>& counts) : cum_(counts.size()) {
    double run = 0.0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      run += std::pow(static_cast<double>(std::max<std::uint32_t>(counts[i], 1)), 0.75);
      cum_[i] = run;
    }
    total_ = run;
    guide_.resize(counts.size() + 1);
    // The slice bounds rise with b, so i only moves forward and the table is filled in one pass.
    // For cumulative weights {1, 9} the bounds are 0, 3 and 6 and the guide is {0, 1, 1}.
    std::size_t i = 0;
    for (std::size_t b = 0; b < guide_.size(); ++b) {
      // Smallest id with cum >= the slice's lower bound (every x of the slice is at least it).
      const double lower = total_ * (static_cast<double>(b) / static_cast<double>(guide_.size()));
      while (i + 1 < cum_.size() && cum_[i] < lower) ++i;
      guide_[b] = static_cast<std::uint32_t>(i);
    }
  }

  // With cumulative weights {1, 9} and u = 0.5, x is 4.5 and the slice is 1; guide[1] and guide[2]
  // are both 1, so id 1 is returned without a search.
  std::uint32_t draw(ChaCha8& rng) const {
    const double x = uniform01(rng) * total_;
    const std::size_t last = cum_.size() - 1;
    const std::size_t b = std::min(static_cast<std::size_t>(x / total_ * static_cast<double>(guide_.size())),
                                   guide_.size() - 1);
    // The answer lies in [guide[b], guide[b + 1]] unless rounding of the slice index put x
    // outside slice b; then the whole range is searched.
    std::size_t lo = guide_[b], hi = b + 1 < guide_.size() ? guide_[b + 1] : last;
    // Widens the search if a smaller id already reaches x or if hi itself falls short of it.
    if ((lo > 0 && cum_[lo - 1] >= x) || (hi < last && cum_[hi] < x)) lo = 0, hi = last;
    // hi is left out of the searched range and is what lower_bound returns when no earlier id
    // reaches x; this is also how the last id becomes the cap.
    return static_cast<std::uint32_t>(std::lower_bound(cum_.begin() + lo, cum_.begin() + hi, x) - cum_.begin());
  }

 private:
  // Never decreases, as the bisection requires.
  std::vector<double> cum_;
  std::vector<std::uint32_t> guide_;
  double total_ = 0.0;
};

// What one training pass over a document needs: sizes, the vector tables, the sampler and
// the hidden and error buffers (d values each).
struct Trainer {
  std::size_t d;
  std::uint64_t window, negative;
  // Both tables and the sampler are borrowed from fit_party_embeddings, which must keep them alive
  // and unresized while the trainer is in use.
  float* wv;  // word (context-side) vectors
  float* ov;  // output (target-side) vectors
  const NegativeSampler* sampler;
  std::vector<float> h, e;
  std::vector<float> zero;  // d zeros: the rows of unused score lanes
  // Spent by rows of work (context words summed, slots scored), so that a long document, a
  // wide window or a large `negative` cannot hold off a stop request.
  PollBudget budget;
};

// Despite its name it gathers a whole epoch: the caller makes one per epoch and passes it to each
// document.
struct DocumentLoss {
  double sum = 0.0;
  std::uint64_t terms = 0;
};

// Trains every position of the kept tokens of one document at rate `alpha`. Compiled for
// several instruction sets; the vector loops only add and multiply element-wise, and every
// sum keeps its order, so each build gives the same bits.
MEROVA_VECTOR_CLONES void train_document(
    Trainer& t, ChaCha8& rng, const std::vector<std::uint32_t>& kept, float* group_row, float* control_row,
    float alpha, DocumentLoss& loss) {
  const std::size_t d = t.d, n = kept.size();
  float* const h = t.h.data();
  float* const e = t.e.data();
  // Label vectors that join the context mean: the group's, and the control's when there is one.
  const std::size_t label_members = control_row ? 2 : 1;
  std::array<std::uint32_t, kBatch> target{};
  std::array<const float*, kBatch> rows{};
  std::array<float, kBatch> score{};
  for (std::size_t i = 0; i < n; ++i) {
    // Draws a reach from 1 to window: for a window of 5, remainder 0 gives 5 and remainder 4 gives
    // 1. Near neighbours are therefore used more often than far ones.
    const std::uint64_t w = t.window - rng.next_u32() % t.window;
    // Both ends are clipped by comparing first, so the unsigned arithmetic cannot wrap. With n =
    // 4, i = 1 and w = 3, lo is 0 and hi is 3.
    const std::size_t lo = i >= w ? i - w : 0;
    const std::size_t hi = n - 1 - i <= w ? n - 1 : i + w;
    std::fill(h, h + d, 0.0f);
    t.budget.spend(hi - lo + 1);
    for (std::size_t j = lo; j <= hi; ++j)
      if (j != i) add_to(h, t.wv + std::size_t{kept[j]} * d, d);
    add_to(h, group_row, d);
    if (control_row) add_to(h, control_row, d);
    // hi - lo counts the context words without position i. Three words and two labels give 1/5,
    // and a one-word document still divides by its label count, never by zero.
    const float inv = 1.0f / static_cast<float>(hi - lo + label_members);
    for (std::size_t c = 0; c < d; ++c) h[c] *= inv;
    std::fill(e, e + d, 0.0f);

    // Slot 0 is the target word, then `negative` drawn words (a draw equal to the target is
    // skipped). Slots go in batches whose scores are computed together when their targets
    // are distinct (no update within the batch then changes another's score).
    const std::uint32_t positive = kept[i];
    // If no draw hits the target, 10 negatives go as the target plus 7, then 3. The `first` flag
    // makes the loop run once even when `negative` is 0.
    std::uint64_t left = t.negative;
    bool first = true;
    while (first || left > 0) {
      std::size_t m = 0;
      if (first) target[m++] = positive;
      while (m < kBatch && left > 0) {
        // Counted before the draw is tested, so a draw equal to the target uses up its slot and is
        // not replaced.
        --left;
        const std::uint32_t drawn = t.sampler->draw(rng);
        if (drawn != positive) target[m++] = drawn;
      }
      // Charged in full even for a short batch, since dot_batch works on all eight lanes.
      t.budget.spend(kBatch);
      // A repeated target must be scored after its first occurrence has changed its output vector,
      // so scores computed up front would be stale; such a batch is scored one slot at a time.
      bool distinct = true;
      for (std::size_t a = 1; a < m && distinct; ++a)
        for (std::size_t b = 0; b < a; ++b)
          if (target[a] == target[b]) {
            distinct = false;
            break;
          }
      if (distinct) {
        for (std::size_t k = 0; k < kBatch; ++k) rows[k] = k < m ? t.ov + std::size_t{target[k]} * d : t.zero.data();
        dot_batch(h, rows, d, score.data());
      }
      for (std::size_t k = 0; k < m; ++k) {
        float* const o = t.ov + std::size_t{target[k]} * d;
        const float s = distinct ? score[k] : dot_f32(h, o, d);
        const bool label = first && k == 0;
        // Beyond 6 in either direction the sigmoid counts as exactly 1 or 0, so a target that is
        // already well classified gives g = 0 and moves nothing.
        const float sigma = s > 6.0f ? 1.0f : s < -6.0f ? 0.0f : 1.0f / (1.0f + std::exp(-s));
        // A target word with score 0 has sigma 0.5, so at alpha 0.025 its step is g = 0.0125; a
        // negative word with the same score gets -0.0125.
        const float g = ((label ? 1.0f : 0.0f) - sigma) * alpha;
        for (std::size_t c = 0; c < d; ++c) {
          // e must take the output value before the next line changes it. h stays fixed for the
          // whole position, so the slots affect one another only through shared output vectors.
          e[c] += o[c] * g;
          o[c] += h[c] * g;
        }
        const float p = label ? sigma : 1.0f - sigma;
        // The floor of 1e-7 keeps the logarithm finite and limits one term to about 16.1.
        loss.sum += -std::log(static_cast<double>(std::max(p, 1e-7f)));
        ++loss.terms;
      }
      first = false;
    }

    // Inputs change only after all slots are done. Each one receives the whole of e, not a share
    // of it, and a word that occurs twice in the window receives it twice.
    for (std::size_t j = lo; j <= hi; ++j)
      if (j != i) add_to(t.wv + std::size_t{kept[j]} * d, e, d);
    add_to(group_row, e, d);
    if (control_row) add_to(control_row, e, d);
  }
}

// Training indexes its tables without bounds checks, so ids, group indexes and control indexes are
// all tested here first. A window of 0 would also make the window draw a remainder by zero.
void check_input(const PartyEmbeddingsInput& in) {
  ensure(in.window >= 1, "window must be >= 1");
  ensure(in.num_words >= 1, "num_words must be >= 1");
  ensure(in.vector_size >= 1, "vector_size must be >= 1");
  ensure(in.word_counts.size() == in.num_words, "word_counts must have num_words entries");
  // The sampler's guide table and the results of nearest_words keep word ids in 32 bits.
  ensure(in.num_words <= 0xffffffffull, "num_words must fit 32-bit word ids");
  ensure(in.groups.size() == in.docs.size(), "one group index per document");
  for (std::uint64_t g : in.groups) ensure(g < in.num_groups, "group index out of range");
  if (in.controls) {
    ensure(in.controls->size() == in.docs.size(), "one control index per document");
    for (std::uint64_t c : *in.controls) ensure(c < in.num_controls, "control index out of range");
  }
  for (const auto& doc : in.docs)
    for (std::uint32_t w : doc) ensure(w < in.num_words, "word id out of range");
}

}  // namespace

// Values are centred on 0 and shrink with the vector size: a size of 100 gives about -0.005 to
// 0.005. Each value takes one 32-bit draw, so n decides where the generator stands afterwards.
std::vector<float> uniform_init_vectors(ChaCha8& rng, std::uint64_t vector_size, std::size_t n) {
  const float scale = static_cast<float>(vector_size);
  std::vector<float> out(n);
  for (auto& v : out) v = (uniform_f32(rng) - 0.5f) / scale;
  return out;
}

void check_party_training_size(const PartyEmbeddingsInput& in) {
  const std::size_t d = in.vector_size, num_labels = in.num_groups + in.num_controls;
  // The factor 2 stands for the word table and the equally large output table; labels have only
  // one table.
  checked_size("vector_size", {in.num_words, d, 2});
  checked_size("vector_size", {num_labels, d});
  MemoryPlan plan;
  plan.add("vector_size", {in.num_words, d}, 2 * sizeof(float));
  plan.add("vector_size", {num_labels, d}, sizeof(float));
  plan.check();
}

PartyEmbeddingsModel fit_party_embeddings(PartyEmbeddingsInput in, Progress& progress) {
  check_input(in);
  const std::size_t d = in.vector_size, num_words = in.num_words;
  const std::size_t num_labels = in.num_groups + in.num_controls;
  // Runs before any table is allocated.
  check_party_training_size(in);

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(in.seed);
  PartyEmbeddingsModel model;
  model.vector_size = d;
  model.num_words = num_words;
  model.num_groups = in.num_groups;
  model.num_controls = in.num_controls;
  // Words are drawn before labels; swapping the two would change both tables for the same seed.
  model.word_vectors = uniform_init_vectors(rng, d, num_words * d);
  model.label_vectors = uniform_init_vectors(rng, d, num_labels * d);
  // Starts at zero, so the first slot scores 0 and adds nothing to e; inputs begin to move once
  // output vectors have. The table is dropped on return and is not part of the model.
  std::vector<float> output(num_words * d, 0.0f);
  float* const wv = model.word_vectors.data();
  float* const lv = model.label_vectors.data();
  float* const ov = output.data();

  // Keep probabilities of subsampling.
  std::uint64_t total = 0;
  for (std::uint32_t c : in.word_counts) total += c;
  std::vector<double> keep(num_words, 1.0);
  if (in.sample > 0.0 && total > 0) {
    for (std::size_t w = 0; w < num_words; ++w) {
      const double f = static_cast<double>(in.word_counts[w]) / static_cast<double>(total);
      // Frequent words are kept less often: with f = 0.01 and sample = 0.001, keep is (sqrt(10) +
      // 1) * 0.1, about 0.42. A word with count 0 keeps 1, which also avoids dividing by zero.
      keep[w] = f <= 0.0 ? 1.0 : std::min(1.0, (std::sqrt(f / in.sample) + 1.0) * in.sample / f);
    }
  }
  const NegativeSampler sampler(in.word_counts);

  // The learning rate falls linearly with the running token count, one step per document.
  std::uint64_t tokens = 0;
  for (const auto& doc : in.docs) tokens += doc.size();
  // The product saturates instead of wrapping, and the lower bound of 1 avoids a division by zero
  // when there are no tokens.
  const double decay_total = static_cast<double>(std::max<std::uint64_t>(saturating_mul(tokens, in.iters), 1));
  const double rate_span = in.learning_rate - in.min_learning_rate;
  std::uint64_t seen = 0;

  Trainer t{d, in.window, in.negative, wv, ov, &sampler, std::vector<float>(d), std::vector<float>(d),
            std::vector<float>(d, 0.0f), PollBudget(progress, kPartyPollWork)};
  std::vector<std::uint32_t> kept;
  const bool with_controls = in.controls.has_value();
  // Carried over from epoch to epoch. This poll counts documents, while the trainer's budget
  // covers long ones.
  std::size_t since_poll = 0;

  for (std::uint64_t epoch = 0; epoch < in.iters; ++epoch) {
    DocumentLoss loss;
    for (std::size_t doc_index = 0; doc_index < in.docs.size(); ++doc_index) {
      if (++since_poll >= kPartyPollDocuments) {
        since_poll = 0;
        progress.poll();
      }
      const auto& doc = in.docs[doc_index];
      kept.clear();
      // A word with keep 1 takes no draw because the test stops at its first half, so turning
      // subsampling on or off shifts all later random values.
      for (std::uint32_t w : doc)
        if (keep[w] >= 1.0 || keep[w] > uniform01(rng)) kept.push_back(w);
      // Counts tokens before subsampling and ahead of the skip below, so the rate follows the same
      // schedule whatever is dropped.
      seen += doc.size();
      // Halfway through, a fall from 0.025 to 0.0001 stands at 0.025 - 0.5 * 0.0249 = 0.01255. The
      // outer max stops rounding from taking it below the minimum.
      const float alpha = static_cast<float>(
          std::max(in.learning_rate - (static_cast<double>(seen) / decay_total) * rate_span, in.min_learning_rate));
      if (kept.empty()) continue;
      float* const group_row = lv + in.groups[doc_index] * d;
      // Control rows follow the group rows: with 4 groups, control 1 is row 5.
      float* const control_row = with_controls ? lv + (in.num_groups + (*in.controls)[doc_index]) * d : nullptr;
      train_document(t, rng, kept, group_row, control_row, alpha, loss);
    }
    // Mean loss per scored slot; an epoch that trained nothing records 0.
    model.epoch_losses.push_back(loss.terms == 0 ? 0.0 : loss.sum / static_cast<double>(loss.terms));
    progress.poll();
  }
  return model;
}

// Copies the group rows only; control rows come later in the table and are left out.
Rows group_vectors_f64(const PartyEmbeddingsModel& model) {
  const std::size_t d = model.vector_size;
  ensure(model.label_vectors.size() >= model.num_groups * d, "label_vectors hold every group row");
  Rows rows(model.num_groups, std::vector<double>(d));
  for (std::size_t g = 0; g < model.num_groups; ++g)
    for (std::size_t c = 0; c < d; ++c) rows[g][c] = model.label_vectors[g * d + c];
  return rows;
}

// Uses the population variance (divided by n): {1, 3} becomes {-1, 1}. A column without spread,
// such as that of a single row, becomes zeros instead of being divided by 0.
void standardize_columns(Rows& rows) {
  if (rows.empty()) return;
  const std::size_t width = rows[0].size();
  const double n = static_cast<double>(rows.size());
  for (std::size_t c = 0; c < width; ++c) {
    double sum = 0.0;
    for (const auto& r : rows) sum += r[c];
    const double mean = sum / n;
    double ss = 0.0;
    for (const auto& r : rows) ss += (r[c] - mean) * (r[c] - mean);
    const double var = ss / n;
    const double sd = std::sqrt(var);
    for (auto& r : rows) r[c] = var > 0.0 ? (r[c] - mean) / sd : 0.0;
  }
}

// Each column is flipped on its own when its anchor-weighted sum is negative. Anchors -1 for group
// 0 and 1 for group 1 with positions 0.8 and -0.5 give -1.3, so the column changes sign. A sum of
// 0 leaves it alone, and rows.at throws on a group index out of range.
void orient_columns(Rows& rows, const Anchors& anchors) {
  if (anchors.empty() || rows.empty()) return;
  const std::size_t width = rows[0].size();
  for (std::size_t c = 0; c < width; ++c) {
    double s = 0.0;
    for (const auto& [g, value] : anchors) s += value * rows.at(g)[c];
    if (s < 0.0)
      for (auto& r : rows) r[c] = -r[c];
  }
}

void check_group_placement(std::uint64_t num_groups, std::uint64_t vector_size, std::uint64_t num_dims) {
  checked_size("num_dims", {static_cast<std::size_t>(num_groups), static_cast<std::size_t>(num_dims)});
  check_pca_memory(num_groups, vector_size, num_dims, "num_dims", "vector_size");
}

Rows place_groups(const PartyEmbeddingsModel& model, std::uint64_t num_dims, std::uint64_t seed,
                  const Anchors& anchors, Progress& progress) {
  check_group_placement(model.num_groups, model.vector_size, num_dims);
  const Rows vectors = group_vectors_f64(model);
  const Matrix scores = pca_reduce(vectors, num_dims, seed, progress, 0, "num_dims");
  Rows positions(scores.rows);
  for (std::size_t g = 0; g < scores.rows; ++g) positions[g].assign(scores.row(g).begin(), scores.row(g).end());
  // Must come before the orientation, because centring can change the sign of the anchor sum.
  standardize_columns(positions);
  orient_columns(positions, anchors);
  return positions;
}

// Euclidean distance on the trained vectors themselves, not on the reduced positions; values are
// widened to double before subtracting.
double group_distance(const PartyEmbeddingsModel& model, std::uint64_t a, std::uint64_t b) {
  const std::size_t d = model.vector_size;
  ensure(a < model.num_groups && b < model.num_groups, "group rows in range");
  const float* x = model.label_vectors.data() + a * d;
  const float* y = model.label_vectors.data() + b * d;
  double ss = 0.0;
  for (std::size_t c = 0; c < d; ++c) {
    const double diff = static_cast<double>(x[c]) - static_cast<double>(y[c]);
    ss += diff * diff;
  }
  return std::sqrt(ss);
}

// Ranks words by cosine similarity to the group's vector, highest first.
std::vector<std::pair<std::uint32_t, double>> nearest_words(const PartyEmbeddingsModel& model, std::uint64_t g,
                                                            std::uint64_t n) {
  const std::size_t d = model.vector_size, num_words = model.num_words;
  ensure(g < model.num_groups, "group row in range");
  ensure(model.word_vectors.size() == num_words * d, "word_vectors hold num_words rows");
  const float* q = model.label_vectors.data() + g * d;
  double qq = 0.0;
  for (std::size_t c = 0; c < d; ++c) qq += static_cast<double>(q[c]) * static_cast<double>(q[c]);
  const double q_norm = std::sqrt(qq);
  std::vector<std::pair<std::uint32_t, double>> scored(num_words);
  for (std::size_t w = 0; w < num_words; ++w) {
    const float* x = model.word_vectors.data() + w * d;
    double dot = 0.0, xx = 0.0;
    for (std::size_t c = 0; c < d; ++c) {
      const double xc = x[c];
      dot += xc * static_cast<double>(q[c]);
      xx += xc * xc;
    }
    const double norms = std::sqrt(xx) * q_norm;
    // A zero vector on either side scores 0 instead of NaN.
    scored[w] = {static_cast<std::uint32_t>(w), norms == 0.0 ? 0.0 : dot / norms};
  }
  // The sort is stable and the list starts in id order, so equal scores keep the lower id first.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  });
  // Asking for more words than exist returns all of them.
  scored.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, num_words)));
  return scored;
}

// Places groups on the line from the mean left-lexicon vector to the mean right-lexicon vector;
// larger values lie towards the right lexicon.
std::vector<double> guided_positions(const PartyEmbeddingsModel& model, const std::vector<std::string>& vocabulary,
                                     const std::vector<std::string>& left, const std::vector<std::string>& right) {
  const std::size_t d = model.vector_size, num_groups = model.num_groups;
  ensure(vocabulary.size() == model.num_words && model.word_vectors.size() == model.num_words * d,
         "vocabulary and word_vectors agree");
  // The keys are views into `vocabulary`, which must outlive the map. emplace keeps the first id
  // if a word is listed twice.
  std::unordered_map<std::string_view, std::uint32_t> id_of;
  id_of.reserve(vocabulary.size());
  for (std::size_t w = 0; w < vocabulary.size(); ++w) id_of.emplace(vocabulary[w], static_cast<std::uint32_t>(w));
  auto lexicon_mean = [&](const std::vector<std::string>& words, const char* none) {
    std::vector<double> sum(d, 0.0);
    std::size_t count = 0;
    for (const auto& word : words) {
      const auto it = id_of.find(word);
      // Unknown words are passed over and do not count in the mean; a word repeated in the lexicon
      // counts each time.
      if (it == id_of.end()) continue;
      const float* x = model.word_vectors.data() + std::size_t{it->second} * d;
      for (std::size_t c = 0; c < d; ++c) sum[c] += static_cast<double>(x[c]);
      ++count;
    }
    // Also prevents the division by zero in the next step.
    if (count == 0) throw_value_error(none);
    for (double& v : sum) v /= static_cast<double>(count);
    return sum;
  };
  const std::vector<double> left_mean = lexicon_mean(left, "no left-lexicon words are in the vocabulary");
  const std::vector<double> right_mean = lexicon_mean(right, "no right-lexicon words are in the vocabulary");
  std::vector<double> axis(d);
  for (std::size_t c = 0; c < d; ++c) axis[c] = right_mean[c] - left_mean[c];
  std::vector<double> p(num_groups, 0.0);
  // The axis is not scaled to unit length: that would multiply every projection by the same
  // factor, which the standardisation below removes.
  for (std::size_t g = 0; g < num_groups; ++g) {
    const float* x = model.label_vectors.data() + g * d;
    double s = 0.0;
    for (std::size_t c = 0; c < d; ++c) s += static_cast<double>(x[c]) * axis[c];
    p[g] = s;
  }
  // Wrapped as a one-column table to reuse standardize_columns; groups with identical projections
  // all end at 0.
  Rows column(num_groups);
  for (std::size_t g = 0; g < num_groups; ++g) column[g] = {p[g]};
  standardize_columns(column);
  for (std::size_t g = 0; g < num_groups; ++g) p[g] = column[g][0];
  return p;
}

// Builds the error and returns it; throwing is left to the caller.
Error new_anchor_group_error(std::string_view label) {
  return Error(ErrorKind::ValueError, fmt("anchor label {} is not a group label", label));
}

}  // namespace merova
