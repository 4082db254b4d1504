// Pieces of the read surface that the collapsed-Gibbs classes share: strings and lists out of
// a state record, saved arrays as new NumPy arrays, and the properties whose rules are the same
// for every such class (theta_draws, topic_names, fit_history, converged/early_stopped).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/format.hpp"
#include "core/modelfile/saved_array.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/model.hpp"

namespace merova::py {

namespace nb = nanobind;

inline nb::str py_str(const std::string& s) { return nb::str(s.data(), s.size()); }

inline nb::list str_list(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(py_str(s));
  return out;
}

inline nb::object saved_to_numpy(const Array3F32& a) { return new_numpy_array(a.data.data(), {a.d0, a.d1, a.d2}); }

// (sweep, log-likelihood) pairs as a list of (int, float) tuples.
// A trace of one value per iteration as (iteration, value) pairs numbered from 1.
inline nb::list numbered_history(std::span<const double> h) {
  nb::list out;
  for (std::size_t i = 0; i < h.size(); ++i) out.append(nb::make_tuple(nb::int_(i + 1), nb::float_(h[i])));
  return out;
}

inline nb::list history_list(const std::vector<std::pair<std::uint64_t, double>>& v) {
  nb::list out;
  for (const auto& [i, x] : v) out.append(nb::make_tuple(nb::int_(i), nb::float_(x)));
  return out;
}

// theta_draws: the fit's optional (draws, D, K) float32 array, None before a fit and after load.
template <class Py>
void def_theta_draws(nb::class_<Py>& cls) {
  def_property<Py>(cls, props::theta_draws, [](const Py& s) -> nb::object {
    if (!s.state || !s.state->theta_draws) return nb::none();
    return saved_to_numpy(*s.state->theta_draws);
  });
}

// The setter of topic_names: `value` must be a sequence of exactly k str ("topic_names must
// have length {k} (got {n})"); it replaces `*names` unless `names` is null (not fitted yet).
inline void set_topic_names(std::vector<std::string>* names, std::uint64_t k, nb::handle value) {
  std::vector<std::string> given = to_string_list("names", value);
  if (given.size() != k) throw_value_error(fmt("topic_names must have length {} (got {})", k, given.size()));
  if (names) *names = std::move(given);
}

// K of a class whose settings hold num_topics.
template <class Py>
std::uint64_t settings_num_topics(const Py& s) {
  return s.settings.num_topics;
}

// topic_names of a class whose state holds the names, K = `num_topics(self)` (by default the
// settings' num_topics): read from a fit; assigned only with "topic_names must have length {K}
// (got {n})" names. Before a fit the next fit names the topics anyway, but a state kept with or
// without a fit (holds_fit) keeps them, and saves them.
template <class Py>
void def_topic_names(nb::class_<Py>& cls, std::uint64_t (*num_topics)(const Py&) = settings_num_topics<Py>) {
  def_property_rw<Py>(
      cls, props::topic_names, [](const Py& s) { return str_list(s.fitted().topic_names); },
      [num_topics](Py& s, nb::handle value) {
        if constexpr (requires { s.state->with_fit; }) {
          std::vector<std::string> names;
          set_topic_names(&names, num_topics(s), value);
          if (!s.state) s.state = settings_record(s);
          s.state->topic_names = std::move(names);
        } else {
          set_topic_names(s.state ? &s.state->topic_names : nullptr, num_topics(s), value);
        }
      });
}

// The properties of a class whose state holds topic_names, fit_history, converged and an
// optional theta_draws, with K = `num_topics(self)` (by default the settings' num_topics):
//   theta_draws (def_theta_draws), topic_names (def_topic_names), each property of
//   `history_names` (props::fit_history, ...) for fit_history, converged and early_stopped.
template <class Py>
void def_gibbs_results(nb::class_<Py>& cls, std::initializer_list<SharedProperty> history_names,
                       std::uint64_t (*num_topics)(const Py&) = settings_num_topics<Py>) {
  def_theta_draws<Py>(cls);
  def_topic_names<Py>(cls, num_topics);
  for (const SharedProperty& p : history_names)
    def_property<Py>(cls, p, [](const Py& s) { return history_list(s.fitted().fit_history); });
  def_converged<Py>(cls, [](const Py& s) { return nb::bool_(s.fitted().converged); });
}

}  // namespace merova::py
