#include "python/frame/fold_in.hpp"

#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/model.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

FoldInOptions fold_in_options(const BoundArgs& a, std::uint64_t model_seed) {
  FoldInOptions o;
  const auto iters = a.given_or("iters", to_u64, std::uint64_t{100});
  o.burn_in = a.given_or("burn_in", to_u64, std::uint64_t{10});
  o.num_samples = a.given_or("num_samples", to_u64, std::uint64_t{10});
  o.sample_interval = a.given_or("sample_interval", to_u64, std::uint64_t{5});
  o.seed = a.get_opt("seed", to_u64).value_or(model_seed);
  const auto iterations = a.get_opt("iterations", to_u64);
  // The deprecation rule works on the counts as given; both are non-negative here.
  o.iters = static_cast<std::uint64_t>(warn_iterations_deprecated(
      static_cast<std::int64_t>(iters),
      iterations ? std::optional<std::int64_t>(static_cast<std::int64_t>(*iterations)) : std::nullopt));
  return o;
}

nb::object gibbs_fold_in_transform(nb::handle data, const std::vector<std::string>& vocabulary,
                                   const Matrix& topic_word, const std::vector<double>& alpha,
                                   const FoldInOptions& options) {
  const auto docs = docs_to_vocab_ids(data, vocabulary);
  PyProgress interrupts;
  return to_numpy(without_gil([&] { return gibbs_fold_in(docs, topic_word, alpha, options, interrupts); }));
}

}  // namespace merova::py
