// The read members that the logistic-normal classes share (CTM, STM, and the others that fit a
// Gaussian posterior over each document's eta, K-1 free components with the K-th fixed at 0):
//   eta_mean, eta_cov, topic_covariance, bound, bound_history, fit_history, converged,
//   early_stopped, posterior_doc_topic(*, n_samples=400, seed=13), _recompute_eta_cov().
//
//   def_eta_results<PyCtm>(cls, [](const PyCtm& s) { return EtaResultsView{...}; });
//   def_recompute_eta_cov<PyCtm>(cls, [](const PyCtm& s) { return engine_eta_cov_job(...); });
//
// The view functions call `fitted()` first, so every member answers "model is not fitted yet;
// call fit() first" before anything else. Arrays are new NumPy arrays; the sampling and the
// recomputation run with the interpreter lock released (the object stays held shared).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/ctm/posterior.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/results.hpp"

namespace merova::py {

namespace nb = nanobind;

inline constexpr const char* kEtaCovNotKept =
    "model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use _recompute_eta_cov which "
    "recomputes it on demand";

// What the members read of a fitted model (pointers into the object, which the call holds).
struct EtaResultsView {
  std::uint64_t num_topics = 0;
  const Matrix* eta_mean = nullptr;    // D x (K-1); nullptr when absent
  const Array3F32* eta_cov = nullptr;  // D x (K-1) x (K-1); nullptr when the fit kept none
  std::span<const double> sigma;       // the prior covariance, (K-1)^2 row-major
  double bound = std::numeric_limits<double>::quiet_NaN();
  std::span<const double> bound_history;
  bool converged = false;
};

// The keywords of posterior_doc_topic(*, n_samples=400, seed=13); its messages name the call
// "{class}.posterior_doc_topic".
struct PosteriorArgs {
  std::uint64_t n_samples, seed;
};
using PosteriorKeys = KeywordTable<PosteriorArgs, PosteriorArgs>;
extern const PosteriorKeys kPosteriorKeys;
// _recompute_eta_cov(), no keywords.
extern const MethodKeys kRecomputeKeys;

const Matrix& view_eta_mean(const EtaResultsView& v);            // RuntimeError when absent
nb::object eta_cov_array(const EtaResultsView& v);               // RuntimeError kEtaCovNotKept when absent
nb::object topic_covariance_array(const EtaResultsView& v);      // (K-1) x (K-1)
// After the fitted check: "n_samples must be >= 1", then the missing eta_mean or eta_cov.
nb::object posterior_doc_topic(const EtaResultsView& v, std::uint64_t n_samples, std::uint64_t seed);

template <class Py, class View>
void def_eta_results(nb::class_<Py>& cls, View view) {
  def_property<Py>(cls, props::eta_mean, [view](const Py& s) { return to_numpy(view_eta_mean(view(s))); });
  def_property<Py>(cls, props::eta_cov, [view](const Py& s) { return eta_cov_array(view(s)); });
  def_property<Py>(cls, props::topic_covariance,
                   [view](const Py& s) { return topic_covariance_array(view(s)); });
  def_property<Py>(cls, props::bound, [view](const Py& s) { return nb::float_(view(s).bound); });
  def_property<Py>(cls, props::bound_history, [view](const Py& s) {
    nb::list out;
    for (double b : view(s).bound_history) out.append(nb::float_(b));
    return out;
  });
  def_property<Py>(cls, props::fit_history,
                   [view](const Py& s) { return numbered_history(view(s).bound_history); });
  def_converged<Py>(cls, [view](const Py& s) { return nb::bool_(view(s).converged); });
  static constexpr const char* kNames[] = {"n_samples", "seed"};
  def_reader<Py>(
      cls, kPosteriorKeys.method(), member_params(cls, kPosteriorKeys.method(), kNames, 0, 0),
      [view](const Py& self, const BoundArgs& a) -> nb::object {
        const PosteriorArgs given = kPosteriorKeys.convert(a);
        return posterior_doc_topic(view(self), given.n_samples, given.seed);
      },
      kPosteriorKeys.member_signature().c_str(), kPosteriorKeys.doc());
}

// The covariances of `num_docs` documents of `k1` components, computed by `run` with the lock
// released.
struct EtaCovRecompute {
  std::size_t num_docs = 0;
  std::size_t k1 = 0;
  std::function<std::vector<float>(Progress&)> run;  // polls the Progress it is given
};

// The job for a model fitted by the CTM/STM engine: every training document's Laplace
// covariance at its stored mean under `in` (the last E-step's parameters when the fit kept
// them). "no corpus retained; cannot recompute eta_cov" without a corpus.
EtaCovRecompute engine_eta_cov_job(const Corpus* corpus, const EtaCovInputs& in);

template <class Py, class Prepare>
void def_recompute_eta_cov(nb::class_<Py>& cls, Prepare prepare) {
  def_reader<Py>(
      cls, kRecomputeKeys.method(), member_params(cls, kRecomputeKeys.method(), {}, 0, 0),
      [prepare](const Py& self, const BoundArgs&) -> nb::object {
        EtaCovRecompute job = prepare(self);
        PyProgress interrupts;
        std::vector<float> values = without_gil([&] { return job.run(interrupts); });
        ensure(values.size() == saturating_mul(job.num_docs, saturating_mul(job.k1, job.k1)),
               "recomputed covariances do not match the documents");
        return numpy_from_vector(std::move(values), {job.num_docs, job.k1, job.k1});
      },
      kRecomputeKeys.member_signature().c_str(), kRecomputeKeys.doc());
}

}  // namespace merova::py
