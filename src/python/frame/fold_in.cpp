/*
 * Implements the shared transform in two steps: fold_in_options settles the seed and the sweep
 * count, then gibbs_fold_in_transform converts the documents and runs the sampler on them.
 */
#include "python/frame/fold_in.hpp"

#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/model.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

FoldInOptions fold_in_options(const FoldInGiven& given, std::uint64_t model_seed) {
  // Copies just the FoldInOptions part; `data` and the optional keywords stay behind in `given`.
  FoldInOptions o = given;
  // An explicit seed of 0 is kept, because only None falls back to the model's seed.
  o.seed = given.seed_given.value_or(model_seed);
  // The deprecation rule works on the counts as given; both are non-negative here.
  o.iters = static_cast<std::uint64_t>(warn_iterations_deprecated(
      static_cast<std::int64_t>(given.iters),
      given.iterations ? std::optional<std::int64_t>(static_cast<std::int64_t>(*given.iterations)) : std::nullopt));
  return o;
}

nb::object gibbs_fold_in_transform(nb::handle data, const std::vector<std::string>& vocabulary,
                                   const Matrix& topic_word, const std::vector<double>& alpha,
                                   const FoldInOptions& options) {
  // Reads Python objects, so it must finish before the lock is released below.
  const auto docs = docs_to_vocab_ids(data, vocabulary);
  PyProgress interrupts;
  return to_numpy(without_gil([&] { return gibbs_fold_in(docs, topic_word, alpha, options, interrupts); }));
}

}  // namespace merova::py
