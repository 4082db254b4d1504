// The model-class template: what every model class shares, so that a class definition is
// mostly declarations.
//
//   struct PySage : ModelObject<SageSettings, SageState> {};       // settings + optional state
//
//   struct SageFitArgs : SageFitOptions { Corpus corpus; PyProgress progress; };
//   using FitKeys = KeywordTable<SageFitArgs, SageFitArgs>;          // params.hpp
//   const FitKeys kFit{{"SAGE.fit", 1, "Fit on ..."},                // the member, named once
//                      {FitKeys::at<&SageFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
//                       {"iters", "1000", FitKeys::set<&SageFitArgs::iters, to_u64>, nullptr},
//                       FitKeys::progress<&SageFitArgs::progress>(1)}};
//
//   SageState fit(PySage& self, SageFitArgs& a) {                    // converted, lock held
//     const SageSettings settings = self.settings;
//     return without_gil([&] { return run_sage(std::move(a.corpus), settings, a, a.progress); });
//   }
//
//   TopicView topic_view(const PySage& s) {
//     const SageState& f = s.fitted();                              // "model is not fitted yet" ...
//     return TopicView{&f.topic_word, &f.corpus->vocabulary, s.settings.num_topics, &*f.corpus};
//   }
//
//   void add_class_sage(nb::module_& m) {
//     auto cls = model_class<PySage>(m, "SAGE", kInit.signature(), "SAGE: ...");
//     def_init<PySage>(cls, kInit, construct);                       // SageSettings construct(SageGiven&)
//     def_fit<PySage>(cls, kFit, fit);                               // "def fit(self, data, *, ...) -> Self"
//     def_common_members<PySage>(cls, kInit, topic_view,             // members.hpp: seed, num_topics,
//                                {{"num_topics", ...}});            // settings, __repr__, topic_names, ...
//     def_property<PySage>(cls, "doc_topic", kNdF64, "Topic proportions ... Available after fit.",
//                          [](const PySage& s) { return to_numpy(s.fitted().doc_topic); });
//     def_save<PySage>(cls, ModelKind::Sage);
//     def_load<PySage>(cls, ModelKind::Sage);
//     register_class(m, cls, "SAGE");
//   }
//
// `fit` holds the object exclusively for its whole run (also while the lock is released),
// stores the new state only when the model function returned, and returns self; every
// property and method that reads the object holds it shared, so a second thread gets
// "Already borrowed" / "Already mutably borrowed" instead of a torn object.
//
// Every member takes `self` as a plain handle and converts it with `self_ref<Py>`, so a call
// with an object of another class (`LDA.fit(nmf, docs)`) raises TypeError "'NMF' object cannot
// be converted to 'LDA'". Members a class defines itself do the same (or use def_self).
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/saved_array.hpp"
#include "python/frame/args.hpp"
#include "python/frame/borrow.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/shared_properties.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace nb = nanobind;

// RuntimeError "model is not fitted yet; call fit() first": the one not-fitted error, raised by
// ModelObject::fitted() and fitted_part().
[[noreturn]] void throw_not_fitted();

// A part of a fit that a fitted state may still lack (a file that kept none): the part, or the
// not-fitted error.
template <class T>
const T& fitted_part(const std::optional<T>& part) {
  if (!part) throw_not_fitted();
  return *part;
}

// Raises TypeError for a `self` that `self_ref` refuses: "'{type}' object cannot be converted
// to '{class}'" for another class, or the instance is not (or, for __init__, already)
// initialised.
[[noreturn]] void throw_bad_self(nb::handle self, nb::handle cls, bool of_class, bool ready);

// The C++ object behind `self` of a member of the bound class `Py`.
template <class Py>
Py& self_ref(nb::handle self) {
  const bool of_class = nb::isinstance<Py>(self);
  if (!of_class || !nb::inst_ready(self)) throw_bad_self(self, nb::type<Py>(), of_class, false);
  return *nb::inst_ptr<Py>(self);
}

// A method without arguments (`__repr__`, `__len__`) that reads the object: `body(const Py&)`
// runs under a shared hold.
template <class Py, class Body, class... Extra>
void def_self(nb::class_<Py>& cls, const char* name, Body body, const Extra&... extra) {
  cls.def(
      name,
      [body](nb::handle self) {
        const Py& s = self_ref<Py>(self);
        auto hold = s.flag.borrow();
        return body(s);
      },
      extra...);
}

// Whether a state holds a fit: a state that may hold only what a file keeps beside one (the
// names of an object saved unfitted) says so in its `with_fit` flag; any other state does.
template <class State>
bool holds_fit(const State& s) {
  if constexpr (requires { s.with_fit; })
    return s.with_fit;
  else
    return true;
}

template <class Settings, class State>
struct ModelObject {
  using SettingsType = Settings;
  using StateType = State;

  Settings settings;
  std::optional<State> state;
  mutable BorrowFlag flag;
  // A loaded file marked a fit whose arrays it lacked: the object is unfitted (is_fitted() is
  // false), but its record saves the mark as it was, so that such a file re-saves byte for byte.
  // A save-side detail only; a fit clears it.
  bool kept_fit_mark = false;

  // Whether the object holds a fit: the one meaning of "fitted" (reprs, the accessor below).
  bool is_fitted() const { return state && holds_fit(*state); }
  // The `fitted` byte of the object's record when it is saved: set for a fit, else the mark a
  // loaded file kept.
  bool fitted_byte() const { return is_fitted() || kept_fit_mark; }
  // The one accessor of the fit: RuntimeError "model is not fitted yet; call fit() first".
  const State& fitted() const {
    if (!is_fitted()) throw_not_fitted();
    return *state;
  }
  State& fitted() {
    if (!is_fitted()) throw_not_fitted();
    return *state;
  }
};

// A member's text signature as given, which must name its result ("def name(...) -> T"), so
// that the generated stub types it: InternalError at registration otherwise.
std::string typed_signature(const char* signature);
// "def load({params}) -> {class}": the signature of a class's load.
std::string load_signature(nb::handle cls, const char* params);

// Runs `f` with the interpreter lock released and returns its result.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  nb::gil_scoped_release unlocked;
  return f();
}

// "{name}({signature})\n--\n\n{doc}": the docstring of a class whose constructor takes
// `signature` (the parameter list without parentheses), so that the interpreter reports it as
// the class's `__text_signature__`.
std::string class_docstring(const char* name, const char* signature, const char* doc);

// The constructor's signature as inspect.Signature, built from the class's text signature: the
// value of a model class's static `__signature__`, so that inspect.signature and help() show the
// constructor's parameters (they would otherwise ask __init__, which has no text signature of
// its own). AttributeError where a Python subclass defines its own constructor.
nb::object class_signature(nb::handle cls);

// The Python class `name` of a model, documented by class_docstring(name, signature, doc) so
// that it reports its constructor's signature; def_init gives __init__ the same parameters.
// Model classes are final (Python code cannot derive from them) unless `subclassable`.
template <class Py>
nb::class_<Py> model_class(nb::handle scope, const char* name, const char* signature, const char* doc,
                           bool subclassable = false) {
  const std::string text = class_docstring(name, signature, doc);
  auto cls = subclassable ? nb::class_<Py>(scope, name, text.c_str())
                          : nb::class_<Py>(scope, name, nb::is_final(), text.c_str());
  cls.def_prop_ro_static("__signature__", &class_signature);
  return cls;
}

// "def __init__(self, ...)": the __init__ signature of a class made by model_class, from the
// class's text signature.
std::string init_signature(nb::handle cls);

// __init__(**params): `body(args)` checks the arguments and returns the settings; nothing is
// constructed when it raises. An instance is initialised once: calling __init__ again on it
// raises TypeError. The parameters shown are those of the class's text signature.
template <class Py, class Body>
void def_init(nb::class_<Py>& cls, const ParamList& params, Body body) {
  const std::string signature = init_signature(cls);
  cls.def(
      "__init__",
      [&params, body](nb::handle self, nb::args args, nb::kwargs kwargs) {
        const bool of_class = nb::isinstance<Py>(self);
        if (!of_class || nb::inst_ready(self)) throw_bad_self(self, nb::type<Py>(), of_class, true);
        auto a = bind_args(params, args, kwargs);
        auto settings = body(a);
        Py* object = new (nb::inst_ptr<Py>(self)) Py();
        object->settings = std::move(settings);
        nb::inst_mark_ready(self);
      },
      nb::sig(signature.c_str()));
}

// fit(...) -> self: `body(self, args)` converts the inputs and returns the new state.
template <class Py, class Body>
void def_fit(nb::class_<Py>& cls, const char* name, const ParamList& params, Body body, const char* signature,
             const char* doc = "") {
  cls.def(
      name,
      [&params, body](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
        Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow_mut();
        auto a = bind_args(params, args, kwargs);
        auto state = body(object, a);
        object.state = std::move(state);
        object.kept_fit_mark = false;
        return nb::borrow(self);
      },
      nb::sig(typed_signature(signature).c_str()), doc);
}

// fit_transform(...) -> array: fits as def_fit does (`body(self, args)` returns the new
// state, stored when it returns), then `result(state)` under a shared hold.
template <class Py, class Body, class Result>
void def_fit_transform(nb::class_<Py>& cls, const ParamList& params, Body body, Result result,
                       const char* signature, const char* doc = "") {
  cls.def(
      "fit_transform",
      [&params, body, result](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
        Py& object = self_ref<Py>(self);
        {
          auto hold = object.flag.borrow_mut();
          auto a = bind_args(params, args, kwargs);
          auto state = body(object, a);
          object.state = std::move(state);
          object.kept_fit_mark = false;
        }
        auto hold = object.flag.borrow();
        return result(object.fitted());
      },
      nb::sig(typed_signature(signature).c_str()), doc);
}

// A method that reads the object: holds it shared for the call.
template <class Py, class Body>
void def_reader(nb::class_<Py>& cls, const char* name, const ParamList& params, Body body, const char* signature,
                const char* doc = "") {
  cls.def(
      name,
      [&params, body](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
        const Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow();
        auto a = bind_args(params, args, kwargs);
        return body(object, a);
      },
      nb::sig(typed_signature(signature).c_str()), doc);
}

// A method that changes the object in place (partial_fit and the like): holds it exclusively
// for the call, also while `body` releases the lock.
template <class Py, class Body>
void def_writer(nb::class_<Py>& cls, const char* name, const ParamList& params, Body body, const char* signature,
                const char* doc = "") {
  cls.def(
      name,
      [&params, body](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
        Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow_mut();
        auto a = bind_args(params, args, kwargs);
        return body(object, a);
      },
      nb::sig(typed_signature(signature).c_str()), doc);
}

// What help() and the generated stub show of a property: "def {name}(self, /) -> {type}" and
// its one-line docstring.
struct PropertyText {
  std::string signature;
  std::string doc;
};
// The text of property `name` of Python type `type` documented by `doc`: InternalError at
// registration when either is missing (every property states both where it is defined).
PropertyText property_text(const char* name, const char* type, const char* doc);

// A read-only property (or one that may be assigned, with a `setter`); `del` raises
// AttributeError "can't delete attribute". Its docstring is text.doc.
void install_property(nb::handle cls, const char* name, nb::handle getter, nb::handle setter,
                      const PropertyText& text);

// The setter function of a property: `setter(Py&, value)` under an exclusive hold.
template <class Py, class Setter>
nb::object property_setter(Setter setter) {
  return nb::cpp_function(
      [setter](nb::handle self, nb::handle value) {
        Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow_mut();
        setter(object, value);
      },
      nb::is_method(), nb::arg("value").none());
}

// The getter function of a property described by `text`: `getter(const Py&)` under a shared
// hold, with the text's signature and docstring, so that the generated stub types and documents it.
template <class Py, class Getter>
nb::object property_getter(const PropertyText& text, Getter getter) {
  return nb::cpp_function(
      [getter](nb::handle self) -> nb::object {
        const Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow();
        return nb::cast(getter(object));
      },
      nb::is_method(), nb::sig(text.signature.c_str()), text.doc.c_str());
}

// A read-only property whose Python type (as a type checker reads it: "int", "list[str]",
// kNdF64, ...) and one-line docstring stand where it is defined:
//   def_property<PySage>(cls, "num_groups", "int", "The number of groups of the fit. Available after fit.",
//                        [](const PySage& s) { return s.fitted().num_groups; });
template <class Py, class Getter>
void def_property(nb::class_<Py>& cls, const char* name, const char* type, const char* doc, Getter getter) {
  const PropertyText text = property_text(name, type, doc);
  install_property(cls, name, property_getter<Py>(text, getter), nb::none(), text);
}

// A property of one meaning in every class that has it (shared_properties.hpp):
//   def_property<PyLda>(cls, props::doc_names, [](const PyLda& s) { ... });
template <class Py, class Getter>
void def_property(nb::class_<Py>& cls, const SharedProperty& p, Getter getter) {
  def_property<Py>(cls, p.name, p.type, p.doc, getter);
}

// The same for a property that may also be assigned: `setter(Py&, value)` under an exclusive hold.
template <class Py, class Getter, class Setter>
void def_property_rw(nb::class_<Py>& cls, const char* name, const char* type, const char* doc, Getter getter,
                     Setter setter) {
  const PropertyText text = property_text(name, type, doc);
  install_property(cls, name, property_getter<Py>(text, getter), property_setter<Py>(setter), text);
}

template <class Py, class Getter, class Setter>
void def_property_rw(nb::class_<Py>& cls, const SharedProperty& p, Getter getter, Setter setter) {
  def_property_rw<Py>(cls, p.name, p.type, p.doc, getter, setter);
}

// `converged` and its alias `early_stopped`, both read by `getter`.
template <class Py, class Getter>
void def_converged(nb::class_<Py>& cls, Getter getter) {
  for (const SharedProperty& p : {props::converged, props::early_stopped}) def_property<Py>(cls, p, getter);
}

// save(path), documented by `doc`: writes the fitted state as a model file of `kind` (through a
// temporary file renamed over the target, so a failed save leaves the old file whole). Classes that
// also save unfitted objects save their state or a record without a fit (def_save_or,
// def_save_any), assemble their record from the whole object (def_save_record) or write the file
// themselves (def_save_with).
template <class Py>
void def_save(nb::class_<Py>& cls, ModelKind kind,
              const char* doc = "Save the fitted model to `path` (a merova model file).") {
  static const ParamList params{"save", {"path"}, 1};
  cls.def(
      "save",
      [kind](nb::handle self, nb::args args, nb::kwargs kwargs) {
        const Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow();
        auto a = bind_args(params, args, kwargs);
        const std::string path = to_string("path", a["path"]);
        save_model_file(path, kind, object.fitted());
      },
      nb::sig("def save(self, path) -> None"), doc);
}

// Whether a decoded record holds a fit: its `fitted` flag where it has one (false marks a
// record saved unfitted), else always.
template <class Record>
bool record_marks_fitted(const Record& record) {
  if constexpr (requires { record.fitted; })
    return record.fitted;
  else
    return true;
}

// Static load(path): reads a model file of `kind`, validates the decoded state and builds an
// object; `settings_of(state)` restores the constructor settings from the state. A state with
// a `fitted` flag is kept only when the flag is set (else the object counts as unfitted), and
// a stored empty `topic_names` list becomes "topic_0" ... "topic_{K-1}" (K the record's
// num_topics, or its settings record's). Without `settings_of`, the settings are the state's
// own settings record.
template <class Py, class SettingsOf = decltype([](const typename Py::StateType& s) { return s.settings; })>
void def_load(nb::class_<Py>& cls, ModelKind kind, SettingsOf settings_of = {}) {
  static const ParamList params{"load", {"path"}, 1};
  cls.def_static(
      "load",
      [kind, settings_of](nb::args args, nb::kwargs kwargs) {
        auto a = bind_args(params, args, kwargs);
        const std::string path = to_string("path", a["path"]);
        auto state = load_model_file<typename Py::StateType>(path, kind);
        if constexpr (requires { state.topic_names; state.num_topics; }) {
          if (state.topic_names.empty()) state.topic_names = default_names("topic_", state.num_topics);
        } else if constexpr (requires { state.topic_names; state.settings.num_topics; }) {
          if (state.topic_names.empty()) state.topic_names = default_names("topic_", state.settings.num_topics);
        }
        auto object = std::make_unique<Py>();
        object->settings = settings_of(state);
        const bool marked = record_marks_fitted(state);
        if (marked) object->state = std::move(state);
        object->kept_fit_mark = marked && !object->is_fitted();
        return object.release();
      },
      nb::sig(load_signature(cls, "path").c_str()), nb::rv_policy::take_ownership,
      "Load a model saved with `save`.");
}

// save(path) whose writing is the class's own: `write(self, path)` runs after `path` has
// converted, with the object borrowed for reading.
template <class Py, class Write>
void def_save_with(nb::class_<Py>& cls, Write write,
                   const char* doc = "Save the fitted model to `path` (a merova model file).") {
  static const ParamList params{"save", {"path"}, 1};
  cls.def(
      "save",
      [write](nb::handle self, nb::args args, nb::kwargs kwargs) {
        const Py& object = self_ref<Py>(self);
        auto hold = object.flag.borrow();
        auto a = bind_args(params, args, kwargs);
        const std::string path = to_string("path", a["path"]);
        write(object, path);
      },
      nb::sig("def save(self, path) -> None"), doc);
}

// save(path) and static load(path) for a class whose model-file record is not its state
// but is assembled from the whole object (settings, names, an optional fit) and may come
// back without a fit. `to_record(self)` builds the record after `path` has converted (and
// raises "model is not fitted yet" itself where a fit is required); `from_record(record,
// path)` validates a decoded record and returns the new object as a std::unique_ptr<Py>.
template <class Py, class ToRecord>
void def_save_record(nb::class_<Py>& cls, ModelKind kind, ToRecord to_record,
                     const char* doc = "Save the fitted model to `path` (a merova model file).") {
  def_save_with<Py>(
      cls, [kind, to_record](const Py& object, const std::string& path) { save_model_file(path, kind, to_record(object)); },
      doc);
}

// The record of an object's settings alone, without a fit or anything else: what a class that
// keeps its objects fitted or not saves, or starts a state from, for an object without one.
template <class Py>
typename Py::StateType settings_record(const Py& object) {
  typename Py::StateType record{};
  record.settings = object.settings;
  return record;
}

// save(path) of a class that saves its objects fitted or not: the state as it is, or for an
// object without one `unfitted(object)`, the record of an object without a fit.
template <class Py, class Unfitted>
void def_save_or(nb::class_<Py>& cls, ModelKind kind, Unfitted unfitted,
                 const char* doc = "Save the fitted model to `path` (a merova model file).") {
  def_save_with<Py>(
      cls,
      [kind, unfitted](const Py& object, const std::string& path) {
        if (object.state)
          save_model_file(path, kind, *object.state);
        else
          save_model_file(path, kind, unfitted(object));
      },
      doc);
}

// The same where that record is the object's settings alone (settings_record).
template <class Py>
void def_save_any(nb::class_<Py>& cls, ModelKind kind,
                  const char* doc = "Save the fitted model to `path` (a merova model file).") {
  def_save_or<Py>(cls, kind, settings_record<Py>, doc);
}

// Static load(path) (or, with `class_method`, a class method "load($cls, path)" that still
// always builds a Py, documented by `doc`) whose reading is the class's own: `read(path)`
// returns the new object as a std::unique_ptr<Py>.
template <class Py, class Read>
void def_load_with(nb::class_<Py>& cls, Read read, bool class_method = false, const char* doc = nullptr) {
  static const ParamList params{"load", {"path"}, 1};
  auto load = [read](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(params, args, kwargs);
    const std::string path = to_string("path", a["path"]);
    std::unique_ptr<Py> object = read(path);
    return object.release();
  };
  if (!class_method) {
    cls.def_static("load", load, nb::sig(load_signature(cls, "path").c_str()),
                   nb::rv_policy::take_ownership, "Load a model saved with `save`.");
    return;
  }
  nb::object f = nb::cpp_function(
      [load](nb::handle, nb::args args, nb::kwargs kwargs) { return load(args, kwargs); }, nb::scope(cls),
      nb::name("load"), nb::sig(load_signature(cls, "cls, path").c_str()), nb::rv_policy::take_ownership,
      doc ? doc : "Load a model from `path`.");
  nb::object method = nb::steal(PyClassMethod_New(f.ptr()));
  if (!method.is_valid()) throw nb::python_error();
  nb::setattr(cls, "load", method);
}

// load(path) of one record kind; `experimental` names the class whose gate is consulted
// before the file is opened (nullptr: no gate).
template <class Py, class Record, class FromRecord>
void def_load_record(nb::class_<Py>& cls, ModelKind kind, FromRecord from_record, bool class_method = false,
                     const char* experimental = nullptr, const char* doc = nullptr) {
  def_load_with<Py>(
      cls,
      [kind, from_record, experimental](const std::string& path) {
        if (experimental) require_experimental(experimental);
        return from_record(load_model_file<Record>(path, kind), path);
      },
      class_method, doc);
}

// The settings_of of a record that holds the constructor settings as its `settings` member.
inline constexpr auto record_settings = [](const auto& record) { return record.settings; };

// The keep of split_record for an object that keeps nothing of its record besides.
struct KeepNothing {
  template <class Py, class Record>
  void operator()(Py&, const Record&) const {}
};

// The from_record of def_load_record for a record that splits into the constructor settings and
// the fitted state: `settings_of(record)` gives the settings, then `fit_of(std::move(record))` (or
// `fit_of(std::move(record), path)`, for messages that name the file) the state (a State, or a
// std::optional<State> empty for a record without a fit; std::identity where the record is the
// state). A record saved unfitted gives an unfitted object after fit_of has run, so that the
// errors of its arrays still come before any object exists. `keep(object, record)`, when given,
// takes what the object keeps of the record besides (before fit_of runs).
template <class Py, class Record, class SettingsOf, class FitOf, class Keep = KeepNothing>
auto split_record(SettingsOf settings_of, FitOf fit_of, Keep keep = {}) {
  return [settings_of, fit_of, keep](Record&& record, const std::string& path) {
    auto object = std::make_unique<Py>();
    object->settings = settings_of(std::as_const(record));
    const bool marked = record_marks_fitted(record);
    keep(*object, std::as_const(record));
    auto fit = [&] {
      if constexpr (std::is_invocable_v<FitOf, Record&&, const std::string&>)
        return fit_of(std::move(record), path);
      else
        return fit_of(std::move(record));
    }();
    if (marked) object->state = std::move(fit);
    object->kept_fit_mark = marked && !object->is_fitted();
    return object;
  };
}

// Static load(path) of a class whose record splits into the constructor settings and the
// fitted state, as split_record says. With `class_method`, load is the class method of
// def_load_with.
template <class Py, class Record, class SettingsOf, class FitOf, class Keep = KeepNothing>
  requires std::is_invocable_v<SettingsOf, const Record&>
void def_load_split(nb::class_<Py>& cls, ModelKind kind, SettingsOf settings_of, FitOf fit_of, Keep keep = {},
                    bool class_method = false) {
  def_load_record<Py, Record>(cls, kind, split_record<Py, Record>(settings_of, fit_of, keep), class_method);
}

// The same for a record that holds the constructor settings as its `settings` member.
template <class Py, class Record, class FitOf>
void def_load_split(nb::class_<Py>& cls, ModelKind kind, FitOf fit_of, bool class_method = false) {
  def_load_split<Py, Record>(cls, kind, record_settings, fit_of, KeepNothing{}, class_method);
}

// The object of a decoded record that is kept whole as the object's state, also one saved
// unfitted (whose read-outs still answer, or which holds_fit counts as unfitted; the record's
// own flag says so): the state is `fit_of(std::move(record))`, the settings the state's.
template <class Py, class Record, class FitOf>
std::unique_ptr<Py> kept_object(Record&& record, FitOf fit_of) {
  auto object = std::make_unique<Py>();
  const bool marked = record_marks_fitted(record);
  object->state = fit_of(std::move(record));
  object->settings = object->state->settings;
  object->kept_fit_mark = marked && !object->is_fitted();
  return object;
}

// Static load(path) of such a class from one record kind (the record as it is without fit_of);
// `experimental` as for def_load_record.
template <class Py, class Record, class FitOf = std::identity>
void def_load_whole(nb::class_<Py>& cls, ModelKind kind, FitOf fit_of = {}, const char* experimental = nullptr) {
  def_load_record<Py, Record>(
      cls, kind,
      [fit_of](Record&& record, const std::string&) { return kept_object<Py>(std::move(record), fit_of); }, false,
      experimental);
}

// What top_words and coherence read of a fitted model.
struct TopicView {
  const Matrix* topic_word;                     // K x V weights to rank
  const std::vector<std::string>* vocabulary;   // V words
  std::size_t num_topics;
  const Corpus* corpus = nullptr;               // training corpus, for coherence
  std::shared_ptr<const Matrix> computed;       // owns topic_word when the view computed it
};

// top_words(n=10, topic=None, weights=False).
template <class Py, class View>
void def_top_words(nb::class_<Py>& cls, const ParamList& params, View view) {
  def_reader<Py>(
      cls, "top_words", params,
      [view](const Py& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const auto topic = a.get_opt("topic", to_u64);
        const bool weights = a.given_or("weights", to_bool, false);
        const TopicView v = view(self);
        return top_words_result(*v.topic_word, *v.vocabulary, v.num_topics, n, topic, weights);
      },
      (std::string(params.positional == 1 ? "def top_words(self, n=10, *, topic=None, weights=False)"
                                          : "def top_words(self, n=10, topic=None, weights=False)") +
       " -> " + kTopWordsType)
          .c_str(),
      "The n highest-weighted words of every topic (or of `topic`), optionally with their weights.");
}

// coherence(n=10, *, coherence_type="u_mass", texts=None); with `none_n_is_default`, n=None
// also means 10.
template <class Py, class View>
void def_coherence(nb::class_<Py>& cls, const ParamList& params, View view, bool none_n_is_default = false) {
  def_reader<Py>(
      cls, "coherence", params,
      [view, none_n_is_default](const Py& self, const BoundArgs& a) -> nb::object {
        CoherenceArgs c = parse_coherence_args(a, none_n_is_default);
        const TopicView v = view(self);  // raises "model is not fitted yet" before any work
        PyProgress interrupts;  // every topic row is sorted: a large model stays stoppable
        const TopLists lists = top_word_indices(*v.topic_word, v.num_topics, c.n, &interrupts);
        return model_coherence(*v.corpus, lists, v.num_topics, c.n, c.coherence_type, c.texts);
      },
      "def coherence(self, n=10, *, coherence_type='u_mass', texts=None) -> numpy.typing.NDArray[numpy.float64]",
      "Coherence of each topic's n top words: UMass over the training corpus, computed here; \"c_v\", "
      "\"c_uci\" and \"c_npmi\" (and any measure over given `texts`) come from merova's coherence measures "
      "(merova.coherence).");
}

}  // namespace merova::py
