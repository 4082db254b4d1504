#include "models/factorisation/keynmf.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"

namespace merova {

namespace {

double dot_product(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t e = 0; e < n; ++e) s += a[e] * b[e];
  return s;
}

// Descending score under the total order, ties by the lower position.
bool keyword_before(const std::pair<std::uint32_t, double>& l, const std::pair<std::uint32_t, double>& r) {
  const std::int64_t a = total_order_key(l.second), b = total_order_key(r.second);
  return a != b ? a > b : l.first < r.first;
}

}  // namespace

VocabularyMapping map_to_vocabulary(const std::vector<std::string>& vocabulary,
                                    const std::vector<std::vector<std::string>>& documents) {
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(vocabulary.size());
  for (std::size_t i = 0; i < vocabulary.size(); ++i) index[vocabulary[i]] = static_cast<std::uint32_t>(i);
  VocabularyMapping out;
  out.candidates.resize(documents.size());
  out.tokens.resize(documents.size());
  std::vector<char> seen(vocabulary.size(), 0);
  for (std::size_t d = 0; d < documents.size(); ++d) {
    auto& cand = out.candidates[d];
    auto& toks = out.tokens[d];
    for (const std::string& t : documents[d]) {
      const auto it = index.find(t);
      if (it == index.end()) continue;
      const std::uint32_t p = it->second;
      toks.push_back(p);
      if (!seen[p]) {
        seen[p] = 1;
        cand.push_back(p);
      }
    }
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
  std::vector<double> word_norm(static_cast<std::size_t>(p.vocab_size));
  for (std::size_t w = 0; w < word_norm.size(); ++w) {
    const double* row = p.word_embeddings.data() + w * e;
    word_norm[w] = std::sqrt(dot_product(row, row, e));
  }
  std::vector<KeywordList> out(p.candidates.size());
  for (std::size_t d = 0; d < p.candidates.size(); ++d) {
    const double* x = p.doc_embeddings.data() + d * e;
    const double m = std::sqrt(dot_product(x, x, e));
    KeywordList& list = out[d];
    list.reserve(p.candidates[d].size());
    for (std::uint32_t w : p.candidates[d]) {
      ensure(w < p.vocab_size, "select_keywords: candidate outside the vocabulary");
      double s = dot_product(p.word_embeddings.data() + static_cast<std::size_t>(w) * e, x, e);
      if (!p.dot) {
        const double q = word_norm[w] * m;
        s = q > 0.0 ? s / q : 0.0;
      }
      list.emplace_back(w, s);
    }
    std::sort(list.begin(), list.end(), keyword_before);
    if (list.size() > p.top_n) list.resize(static_cast<std::size_t>(p.top_n));
    std::erase_if(list, [](const auto& kw) { return !(kw.second > 0.0); });
  }
  return out;
}

KeyNmfFit fit_key_nmf(KeyNmfProblem p, Progress& progress) {
  std::vector<KeywordList> keywords = select_keywords(p);
  p.doc_embeddings = {};
  p.word_embeddings = {};
  p.candidates = {};
  CsrMatrix x;
  x.rows = static_cast<std::size_t>(p.num_docs);
  x.cols = static_cast<std::size_t>(p.vocab_size);
  x.row_ptr.reserve(x.rows + 1);
  for (const KeywordList& list : keywords) {
    KeywordList by_position = list;
    std::sort(by_position.begin(), by_position.end());
    for (const auto& [w, s] : by_position) {
      x.col_idx.push_back(w);
      x.values.push_back(s);
    }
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
  fit.nmf = nmf_multiplicative(std::move(x), p.vocab_size, o, progress);
  fit.keywords = std::move(keywords);  // already in descending score order
  return fit;
}

}  // namespace merova
