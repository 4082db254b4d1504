/*
 * Stops a fit before sampling starts when the model does not match the corpus, or when the V x K,
 * D x K or draws x D x K sizes do not pass the size check.
 */
#include "models/gibbs/sparse_fit.hpp"

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

void check_sparse_fit_start(const TopicModel& m, std::size_t num_docs, const GibbsSchedule& schedule) {
  const std::size_t k = m.num_topics, v = m.num_words;
  ensure(m.assignments.size() == num_docs && m.word_topics.size() == v && k >= 1,
         "the sparse fit starts from an initialised model of the corpus");
  checked_size("num_topics", {v, k});
  checked_size("num_topics", {num_docs, k});
  checked_size("num_theta_draws", {kept_draws(schedule), num_docs, k});
}

}  // namespace merova
