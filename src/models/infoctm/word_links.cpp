/*
 * Builds links between the words of two vocabularies and computes the contrastive loss that pulls
 * linked decoder columns together. Dictionary pairs become a mask, embeddings may widen it within
 * one language, and the loss then scores normalised columns of one side against the whole other
 * side and carries the gradients back through the normalisation. Link rows must stay ascending and
 * free of duplicates, because the loss walks them in step with the vocabulary. Scores are
 * processed in tiles, so no full vocabulary-by-vocabulary matrix is held.
 */
#include "models/infoctm/word_links.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/base/error.hpp"
#include "models/neural/products.hpp"

namespace merova {

namespace {

// Rows scored per tile: the score block of one tile is kTileRows x V_Y doubles.
constexpr std::size_t kTileRows = 64;

// The keys are views into `vocabulary`, which must outlive the map. A repeated word keeps its
// first index, as emplace does not overwrite.
std::unordered_map<std::string_view, std::uint32_t> word_ids(const std::vector<std::string>& vocabulary) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(vocabulary.size());
  for (std::size_t i = 0; i < vocabulary.size(); ++i) ids.emplace(vocabulary[i], static_cast<std::uint32_t>(i));
  return ids;
}

void sort_unique(std::vector<std::uint32_t>& ids) {
  // Sorting has to come first: std::unique removes adjacent repeats only.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

double count_links(const LinkRows& links) {
  std::size_t n = 0;
  for (const auto& row : links.rows) n += row.size();
  return static_cast<double>(n);
}

}  // namespace

LinkRows build_link_mask(const std::vector<std::string>& vocab_a, const std::vector<std::string>& vocab_b,
                         const WordPairs& dictionary) {
  const auto ids_a = word_ids(vocab_a), ids_b = word_ids(vocab_b);
  LinkRows mask;
  mask.cols = vocab_b.size();
  mask.rows.resize(vocab_a.size());
  for (const auto& [word_a, word_b] : dictionary) {
    const auto a = ids_a.find(word_a);
    if (a == ids_a.end()) continue;
    const auto b = ids_b.find(word_b);
    if (b == ids_b.end()) continue;
    // A word may have several translations and a pair may occur twice; repeats are removed once
    // all pairs are in. Pairs with a word outside either vocabulary were dropped above.
    mask.rows[a->second].push_back(b->second);
  }
  for (auto& row : mask.rows) sort_unique(row);
  return mask;
}

// For example, rows {1, 2} and {2} over three columns become {}, {0} and {0, 1}.
LinkRows transpose_links(const LinkRows& links) {
  LinkRows t;
  t.cols = links.rows.size();
  t.rows.resize(links.cols);
  for (std::size_t i = 0; i < links.rows.size(); ++i)
    for (std::uint32_t j : links.rows[i]) t.rows[j].push_back(static_cast<std::uint32_t>(i));
  return t;  // rows come out ascending: i runs in order
}

// Gives each word its own links plus those of the words in its language whose cosine reaches the
// threshold. At 0.4, an unlinked word with cosine 0.6 to a word linked to column 5 gains column 5.
// Without embeddings the dictionary links are used unchanged.
WordLinks link_words_by_embedding(const LinkRows& links, const Rows* embeddings, double threshold, int num_threads) {
  WordLinks out;
  if (!embeddings) {
    out.positives = links;
    out.num_positives = count_links(links);
    return out;
  }
  const Rows& e = *embeddings;
  const std::size_t v = links.rows.size();
  ensure(e.size() == v, "one embedding row per word");
  // Only words with links can pass any on, so similarities are taken against those alone.
  std::vector<std::uint32_t> linked;
  for (std::size_t j = 0; j < v; ++j)
    if (!links.rows[j].empty()) linked.push_back(static_cast<std::uint32_t>(j));
  std::size_t width = 0;
  for (const auto& row : e) width = std::max(width, row.size());
  // Rows padded with zeros to one width: the padded dot is the dot over the shorter row.
  auto padded = [&](std::span<const std::uint32_t> ids, std::size_t first, std::size_t n) {
    std::vector<double> m(n * width, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      // Empty `ids` means consecutive rows starting at `first`. An empty `linked` list takes the
      // same branch, but then n is 0 and no row is read.
      const auto& row = e[ids.empty() ? first + r : ids[first + r]];
      std::copy(row.begin(), row.end(), m.begin() + static_cast<std::ptrdiff_t>(r * width));
    }
    return m;
  };
  std::vector<double> norms(v);
  for (std::size_t i = 0; i < v; ++i) {
    double s = 0.0;
    for (double x : e[i]) s += x * x;
    norms[i] = std::sqrt(s);
  }
  const std::size_t nl = linked.size();
  const std::vector<double> linked_rows = padded(linked, 0, nl);
  out.positives.cols = links.cols;
  out.positives.rows.resize(v);
  std::vector<double> dots;
  for (std::size_t first = 0; first < v; first += kTileRows) {
    const std::size_t n = std::min(kTileRows, v - first);
    const std::vector<double> tile = padded({}, first, n);
    dots.assign(n * nl, 0.0);
    if (width > 0 && nl > 0)
      neural_gemm(Trans::No, Trans::Yes, n, nl, width, tile.data(), width, linked_rows.data(), width, 0.0,
                  dots.data(), nl, num_threads);
    team_for(n, nl + 1, [&](std::size_t r) {
      const std::size_t i = first + r;
      // Reads from the input links and not from the rows being produced, so links travel a single
      // hop and tasks do not depend on each other's progress.
      std::vector<std::uint32_t> pos = links.rows[i];
      for (std::size_t c = 0; c < nl; ++c) {
        const std::uint32_t j = linked[c];
        if (j == i) continue;
        // The small constant turns 0 / 0 into a cosine of 0 for zero vectors, such as those
        // align_embeddings_to_vocab gives to missing words.
        const double cos = dots[r * nl + c] / (norms[j] * norms[i] + 1e-12);
        if (cos >= threshold) pos.insert(pos.end(), links.rows[j].begin(), links.rows[j].end());
      }
      sort_unique(pos);
      out.positives.rows[i] = std::move(pos);
    }, num_threads);
  }
  out.num_positives = count_links(out.positives);
  return out;
}

Rows align_embeddings_to_vocab(const std::vector<std::pair<std::string, std::vector<double>>>& embeddings,
                               const std::vector<std::string>& vocabulary) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) index.emplace(embeddings[i].first, i);
  // The first entry fixes the length of the zero rows only; found vectors keep their own length,
  // and link_words_by_embedding pads any difference.
  const std::size_t width = embeddings.empty() ? 0 : embeddings.front().second.size();
  Rows rows(vocabulary.size());
  for (std::size_t j = 0; j < vocabulary.size(); ++j) {
    const auto it = index.find(vocabulary[j]);
    rows[j] = it == index.end() ? std::vector<double>(width, 0.0) : embeddings[it->second].second;
  }
  return rows;
}

NormalisedColumns normalise_columns(std::span<const double> decoder, std::size_t num_topics, std::size_t vocab_size) {
  ensure(decoder.size() == num_topics * vocab_size, "a K x V decoder");
  NormalisedColumns c;
  c.vocab_size = vocab_size;
  c.num_topics = num_topics;
  c.normalised.resize(vocab_size * num_topics);
  c.inverse_norms.resize(vocab_size);
  for (std::size_t j = 0; j < vocab_size; ++j) {
    double s = 0.0;
    for (std::size_t k = 0; k < num_topics; ++k) s += decoder[k * vocab_size + j] * decoder[k * vocab_size + j];
    // The floor keeps an all-zero column at zero instead of dividing by zero. A column (3, 4) has
    // inverse norm 0.2 and becomes (0.6, 0.8), stored contiguously per word.
    const double inv = 1.0 / std::max(std::sqrt(s), 1e-12);
    c.inverse_norms[j] = inv;
    for (std::size_t k = 0; k < num_topics; ++k) c.normalised[j * num_topics + k] = decoder[k * vocab_size + j] * inv;
  }
  return c;
}

namespace {

// Removes the part of the gradient along the unit column, since changing a column's length does
// not move its normalised form, then scales by the inverse norm. With n = (0.6, 0.8), g = (1, 0)
// and inv = 0.2, r is 0.6 and (0.128, -0.096) is added.
void backward_row(const double* g, const double* n, double inv, std::size_t k, double* acc) {
  double r = 0.0;
  for (std::size_t t = 0; t < k; ++t) r += n[t] * g[t];
  for (std::size_t t = 0; t < k; ++t) acc[t] += (g[t] - n[t] * r) * inv;
}

}  // namespace

void normalise_columns_backward(std::span<const double> grad, const NormalisedColumns& c, std::span<double> acc) {
  const std::size_t k = c.num_topics;
  for (std::size_t j = 0; j < c.vocab_size; ++j)
    backward_row(grad.data() + j * k, c.normalised.data() + j * k, c.inverse_norms[j], k, acc.data() + j * k);
}

// For each linked word of x and each of its positives, adds -log(e_p / (e_p + sum of negatives)),
// where the word's other positives are left out of the denominator. The result is a sum, not a
// mean, so the caller supplies the scaling.
double topic_alignment_mi_loss(const NormalisedColumns& x, const NormalisedColumns& y, const WordLinks& links,
                               double temperature, std::span<double> acc_x, std::span<double> acc_y,
                               int num_threads) {
  const std::size_t k = x.num_topics, vy = y.vocab_size;
  ensure(y.num_topics == k && links.positives.rows.size() == x.vocab_size && links.positives.cols == vy,
         "alignment shapes agree");
  std::vector<std::uint32_t> active;
  for (std::size_t d = 0; d < x.vocab_size; ++d)
    if (!links.positives.rows[d].empty()) active.push_back(static_cast<std::uint32_t>(d));
  if (active.empty()) return 0.0;
  std::vector<double> gy(vy * k, 0.0);
  std::vector<double> xt, scores, gx, row_loss;
  double loss = 0.0;
  for (std::size_t first = 0; first < active.size(); first += kTileRows) {
    const std::size_t n = std::min(kTileRows, active.size() - first);
    xt.resize(n * k);
    for (std::size_t r = 0; r < n; ++r)
      std::copy_n(x.normalised.data() + active[first + r] * k, k, xt.data() + r * k);
    scores.resize(n * vy);
    neural_gemm(Trans::No, Trans::Yes, n, vy, k, xt.data(), k, y.normalised.data(), k, 0.0, scores.data(), vy,
                num_threads);
    row_loss.assign(n, 0.0);
    // Each row becomes its score gradient divided by the temperature.
    team_for(n, vy, [&](std::size_t r) {
      double* s = scores.data() + r * vy;
      const auto& pos = links.positives.rows[active[first + r]];
      // Subtracting the row maximum before exponentiating keeps each term at or below 1, so a
      // small temperature cannot overflow exp.
      double g = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < vy; ++i) {
        s[i] /= temperature;
        if (s[i] > g) g = s[i];
      }
      std::vector<double> pos_scores(pos.size());
      // Saved now because the next loop overwrites the scores with their exponentials.
      for (std::size_t p = 0; p < pos.size(); ++p) pos_scores[p] = s[pos[p]];
      double v = 0.0;
      for (std::size_t i = 0, p = 0; i < vy; ++i) {
        s[i] = std::exp(s[i] - g);
        if (p < pos.size() && pos[p] == i) {
          ++p;
          continue;
        }
        v += s[i];
      }
      std::vector<double> pos_mass(pos.size());
      double l = 0.0, big_r = 0.0;
      for (std::size_t p = 0; p < pos.size(); ++p) {
        pos_mass[p] = s[pos[p]];
        // The constant keeps the logarithm finite when another positive holds the maximum and both
        // this mass and the negatives underflow to 0.
        const double dp = pos_mass[p] + v + 1e-10;
        l += -(pos_scores[p] - g - std::log(dp));
        // Every negative sits in the denominator of each positive, so its gradient is its mass
        // times this sum of reciprocals.
        big_r += 1.0 / dp;
      }
      for (std::size_t i = 0, p = 0; i < vy; ++i) {
        double grad;
        if (p < pos.size() && pos[p] == i) {
          grad = (1.0 / (pos_mass[p] + v + 1e-10)) * pos_mass[p] - 1.0;
          ++p;
        } else {
          grad = big_r * s[i];
        }
        // At temperature 0.2, a positive scoring 0.8 and a negative scoring 0.6 become 4 and 3,
        // with masses 1 and 0.368. The loss is log(1.368) = 0.313 and the gradients are about
        // -1.34 and 1.34.
        s[i] = grad / temperature;
      }
      row_loss[r] = l;
    }, num_threads);
    // Summed in row order outside the team, so rounding does not depend on the threads.
    for (std::size_t r = 0; r < n; ++r) loss += row_loss[r];
    gx.resize(n * k);
    neural_gemm(Trans::No, Trans::No, n, k, vy, scores.data(), vy, y.normalised.data(), k, 0.0, gx.data(), k,
                num_threads);
    // The factor 1.0 keeps what earlier tiles added: every tile touches all of y, whereas a word
    // of x belongs to one tile and can be finished below at once.
    neural_gemm(Trans::Yes, Trans::No, vy, k, n, scores.data(), vy, xt.data(), k, 1.0, gy.data(), k, num_threads);
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t d = active[first + r];
      backward_row(gx.data() + r * k, x.normalised.data() + d * k, x.inverse_norms[d], k, acc_x.data() + d * k);
    }
  }
  // Waits until all tiles are in, so y passes back through its normalisation just once.
  normalise_columns_backward(gy, y, acc_y);
  return loss;
}

}  // namespace merova
