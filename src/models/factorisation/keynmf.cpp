/*
 * Finds each document's keywords by comparing its embedding with those of its candidate words,
 * then factorises the resulting sparse document-keyword matrix into topics. map_to_vocabulary
 * turns token strings into vocabulary positions and produces sorted candidate lists without
 * duplicates. select_keywords scores such lists in parallel and keeps the best positive scores,
 * and fit_key_nmf lays them out as matrix rows for the multiplicative NMF. The keyword lists
 * themselves stay in descending score order and are returned beside the factorisation.
 */
#include "models/factorisation/keynmf.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/corpus/lookup.hpp"
#include "core/numeric/vector_ops.hpp"

namespace merova {

namespace {

// out[i] = dot(base + ids[i] * n, x, n) for every i: eight rows at a time, each its own
// sum in the same order, so the sums no longer wait on one another.
void dot_products(const double* base, const std::vector<std::uint32_t>& ids, const double* x, std::size_t n,
                  double* out) {
  constexpr std::size_t kWide = 8;
  std::size_t i = 0;
  // With 20 ids, two passes here cover the first 16 and the loop at the end handles the other 4
  // one by one.
  for (; i + kWide <= ids.size(); i += kWide) {
    const double* r[kWide];
    for (std::size_t l = 0; l < kWide; ++l) r[l] = base + static_cast<std::size_t>(ids[i + l]) * n;
    double s[kWide] = {};
    for (std::size_t e = 0; e < n; ++e) {
      const double xe = x[e];
      for (std::size_t l = 0; l < kWide; ++l) s[l] += r[l][e] * xe;
    }
    for (std::size_t l = 0; l < kWide; ++l) out[i + l] = s[l];
  }
  for (; i < ids.size(); ++i) out[i] = dot(base + static_cast<std::size_t>(ids[i]) * n, x, n);
}

// Descending score under the total order, ties by the lower position.
inline bool keyword_before(const std::pair<std::uint32_t, double>& l, const std::pair<std::uint32_t, double>& r) {
  // Comparing integer keys instead of doubles gives even NaN a fixed place, so the sorts below
  // always get a consistent ordering.
  const std::int64_t a = total_order_key(l.second), b = total_order_key(r.second);
  return a != b ? a > b : l.first < r.first;
}

}  // namespace

VocabularyMapping map_to_vocabulary(const std::vector<std::string>& vocabulary,
                                    const std::vector<std::vector<std::string>>& documents) {
  const VocabularyIndex index(vocabulary);
  VocabularyMapping out;
  out.candidates.resize(documents.size());
  out.tokens.resize(documents.size());
  // One flag per vocabulary word, shared by all documents: it has to be all zero again before the
  // next document starts.
  std::vector<char> seen(vocabulary.size(), 0);
  for (std::size_t d = 0; d < documents.size(); ++d) {
    auto& cand = out.candidates[d];
    auto& toks = out.tokens[d];
    for (const std::string& t : documents[d]) {
      const std::uint32_t p = index.find_exact(t);
      // Tokens outside the vocabulary are dropped, so positions in the token list need not match
      // those in the document.
      if (p == VocabularyIndex::kMissing) continue;
      toks.push_back(p);
      if (!seen[p]) {
        seen[p] = 1;
        cand.push_back(p);
      }
    }
    // Clearing only the flags this document set keeps the cost in step with its distinct words
    // rather than with the vocabulary size.
    for (std::uint32_t p : cand) seen[p] = 0;
    std::sort(cand.begin(), cand.end());
  }
  return out;
}

std::vector<KeywordList> select_keywords(const KeyNmfProblem& p) {
  const std::size_t e = static_cast<std::size_t>(p.width);
  ensure(p.candidates.size() == p.num_docs && p.doc_embeddings.size() == p.num_docs * e &&
             p.word_embeddings.size() == p.vocab_size * e,
         "select_keywords: embedding sizes differ");
  // Word norms depend on no document, so they are computed once here and only read by the parallel
  // jobs.
  std::vector<double> word_norm(static_cast<std::size_t>(p.vocab_size));
  for (std::size_t w = 0; w < word_norm.size(); ++w) {
    const double* row = p.word_embeddings.data() + w * e;
    word_norm[w] = std::sqrt(dot(row, row, e));
  }
  // Candidates index the embedding rows and word_norm without a further bounds check, so each one
  // is checked before the parallel part starts.
  for (const auto& cand : p.candidates)
    for (std::uint32_t w : cand) ensure(w < p.vocab_size, "select_keywords: candidate outside the vocabulary");
  std::size_t pairs = 0;
  for (const auto& cand : p.candidates) pairs += cand.size();
  std::vector<KeywordList> out(p.candidates.size());
  // Documents are independent: each one's list is built by one job, its scores in the worker's
  // scratch row.
  const std::int64_t threads = threads_for_work(p.threads, static_cast<double>(pairs) * static_cast<double>(e));
  std::vector<std::vector<double>> scratch(static_cast<std::size_t>(team_size(threads, p.candidates.size())));
  parallel_for_workers(
      p.candidates.size(),
      [&](std::size_t d, int worker) {
        const double* x = p.doc_embeddings.data() + d * e;
        const double m = std::sqrt(dot(x, x, e));
        const std::vector<std::uint32_t>& cand = p.candidates[d];
        std::vector<double>& scores = scratch[static_cast<std::size_t>(worker)];
        scores.resize(cand.size());
        dot_products(p.word_embeddings.data(), cand, x, e, scores.data());
        KeywordList& list = out[d];
        list.reserve(cand.size());
        for (std::size_t i = 0; i < cand.size(); ++i) {
          const std::uint32_t w = cand[i];
          double s = scores[i];
          if (!p.dot) {
            // Cosine similarity: a dot product of 6 with norms 3 and 4 gives 0.5. If either norm
            // is zero the score becomes 0 instead of a division by zero, and the filter at the end
            // removes the word.
            const double q = word_norm[w] * m;
            s = q > 0.0 ? s / q : 0.0;
          }
          list.emplace_back(w, s);
        }
        // keyword_before is a total order (positions are distinct), so the first top_n of the
        // partial sort are those of the full sort.
        const auto before = [](const auto& l, const auto& r) { return keyword_before(l, r); };
        if (list.size() > p.top_n) {
          std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(p.top_n), list.end(), before);
          list.resize(static_cast<std::size_t>(p.top_n));
        } else {
          std::sort(list.begin(), list.end(), before);
        }
        // Filtering comes after the cut to top_n, so a list may end up shorter or empty: scores
        // 0.5, 0.2 and -0.1 with top_n 3 leave two keywords. The negated test drops NaN as well.
        std::erase_if(list, [](const auto& kw) { return !(kw.second > 0.0); });
      },
      threads, 16);
  return out;
}

KeyNmfFit fit_key_nmf(KeyNmfProblem p, Progress& progress) {
  // Selection has to finish before the embeddings and candidates are emptied below, since it reads
  // all three.
  std::vector<KeywordList> keywords = select_keywords(p);
  p.doc_embeddings = {};
  p.word_embeddings = {};
  p.candidates = {};
  CsrMatrix x;
  x.rows = static_cast<std::size_t>(p.num_docs);
  x.cols = static_cast<std::size_t>(p.vocab_size);
  x.row_ptr.reserve(x.rows + 1);
  for (const KeywordList& list : keywords) {
    // Works on a copy because the matrix row needs ascending word positions while the returned
    // list keeps its score order. Pairs compare by position first, and positions within a list are
    // distinct, so scores do not affect this sort.
    KeywordList by_position = list;
    std::sort(by_position.begin(), by_position.end());
    for (const auto& [w, s] : by_position) {
      x.col_idx.push_back(w);
      x.values.push_back(s);
    }
    // Appends the running count of stored values: lists of 2, 0 and 3 keywords append 2, 2 and 5.
    // A document without keywords therefore keeps its own empty row, and row numbers stay equal to
    // document numbers.
    x.row_ptr.push_back(x.values.size());
  }
  NmfOptions o;
  o.num_topics = p.num_topics;
  o.loss = NmfLoss::Frobenius;
  o.init = NmfInit::Nndsvd;
  o.iters = p.iters;
  o.convergence_tol = p.convergence_tol;
  o.seed = p.seed;
  o.threads = p.threads;
  KeyNmfFit fit;
  // The matrix is handed over by move, so x must not be read after this call.
  fit.nmf = nmf_multiplicative(std::move(x), p.vocab_size, o, progress);
  fit.keywords = std::move(keywords);  // already in descending score order
  return fit;
}

}  // namespace merova
