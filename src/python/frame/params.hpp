// Keyword tables: each parameter of a constructor (or of a method) written once, with its default as the text
// signature shows it, its converter and how `settings` reports the stored value. The table
// gives the parameter list, the class's text signature, the conversion of a call and the
// `settings` dictionary, so the four cannot drift apart.
//
//   struct LdaGiven : LdaSettings { std::int64_t num_topics_given = 0; std::string sampler_name, init; };
//   using LdaKeys = KeywordTable<LdaGiven, LdaSettings>;
//   const LdaKeys kInit{"LDA", 1, {
//       {"num_topics", nullptr, LdaKeys::set<&LdaGiven::num_topics_given, to_i64>, LdaKeys::report<&LdaSettings::num_topics>},
//       {"alpha_sum", "None", LdaKeys::set_opt<&LdaGiven::alpha_sum, to_f64>, LdaKeys::report<&LdaSettings::alpha_sum>},
//       {"beta", "0.01", LdaKeys::set<&LdaGiven::beta, to_f64>, LdaKeys::report<&LdaSettings::beta>}, ...}};
//   auto cls = model_class<PyLda>(m, "LDA", kInit.signature(), "");
//   def_init<PyLda>(cls, kInit, [](LdaGiven& g) { ...checks...; return LdaSettings(g); });
//
// Every keyword is converted in table order (a default is converted like a given value, so the
// default exists only as the signature's text; a default shown as "..." is the initial value of
// its member in Given instead); the class's checks run after all conversions.
// A keyword whose default is None takes None as "left out" (set_opt); every other converter
// refuses None with its TypeError.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "python/frame/args.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/model.hpp"
#include "python/frame/registry.hpp"

namespace merova::py {

namespace nb = nanobind;

// The Python value of a default as a signature writes it: None, True, False, an int, a float
// or a quoted string ("..." or '...').
nb::object keyword_default(const char* text);

// "a, *, b=1, c=None": the text signature of `names` with their defaults (nullptr: required),
// the first `positional` of them before the "*".
std::string keyword_signature(const std::vector<const char*>& names, const std::vector<const char*>& defaults,
                              std::size_t positional);

// Python values of the stored settings.
inline nb::object to_py(bool v) { return nb::bool_(v); }
inline nb::object to_py(double v) { return nb::float_(v); }
inline nb::object to_py(std::uint64_t v) { return nb::int_(v); }
inline nb::object to_py(std::int64_t v) { return nb::int_(v); }
inline nb::object to_py(std::uint32_t v) { return nb::int_(v); }
inline nb::object to_py(const std::string& v) { return nb::str(v.c_str(), v.size()); }
template <class T>
nb::object to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : nb::none();
}

// The object a method table's converters and checks may read (the fitted vocabulary, the
// settings, the fitted check): the class's Python object type, or NoObject for tables that
// read none (constructors, module functions).
struct NoObject {};

template <class Given, class Settings, class Object = NoObject>
struct Keyword {
  const char* name;      // nullptr: a check, which takes no keyword
  const char* fallback;  // default as the signature shows it; nullptr: required; "...": the value Given starts with
  void (*convert)(Given&, std::string_view, nb::handle);   // stores the converted value (or raises)
  nb::object (*report)(const Settings&);                   // its `settings` entry; nullptr: none
  // Keywords convert pass by pass, in table order within a pass: a method whose documents or
  // progress convert after its plain keywords gives them a later pass.
  int pass = 0;
  // In place of `convert`, a converter that needs the call (documents, progress).
  void (*convert_at)(Given&, const CallSite&, nb::handle) = nullptr;
  // In place of `convert`, a converter (or a check) that also reads the object.
  void (*convert_on)(Given&, const CallSite&, const Object&, nb::handle) = nullptr;
  // Notes in `note_pass` whether the keyword was given (and not None), for a check that runs
  // before it converts ("pass either features= or covariates=").
  void (*note)(Given&, nb::handle) = nullptr;
  int note_pass = 0;
};

// The method a table describes, named once: `function` is "{class}.{method}" as messages name the
// call ("SAGE.fit() got an unexpected keyword argument 'x'"); the method's name, its text signature
// and its result come from the table. `result` is the type after "->" (nullptr: what the def_*
// call knows, def_fit's Self; a member that knows none refuses to register without it);
// `label` is the progress label (nullptr: the class); `calls` is how binding errors name the
// call where a method keeps a wording of its own ("method() takes 0 positional arguments ...";
// nullptr: `function`).
struct Method {
  const char* function;
  std::size_t positional;
  const char* doc = "";
  const char* result = nullptr;
  const char* label = nullptr;
  const char* calls = nullptr;
};

template <class Given, class Settings, class Object = NoObject>
class KeywordTable {
 public:
  using Entry = Keyword<Given, Settings, Object>;
  using ObjectType = Object;

  // `function` names the call in binding errors; the first `positional` keywords may be given
  // by position, and the leading ones without a default are required.
  // `settings_order` lists the reported keywords where the `settings` dictionary keeps an order
  // of its own (empty: table order).
  KeywordTable(const char* function, std::size_t positional, std::initializer_list<Entry> entries,
               std::initializer_list<const char*> settings_order = {})
      : entries_(entries) {
    for (const char* name : settings_order) reported_.push_back(&entry(name));
    if (settings_order.size() == 0)
      for (const Entry& e : entries_)
        if (e.report) reported_.push_back(&e);
    layout(function, positional);
  }
  // The keywords of `pool` named by `names`, in that order (classes that share keywords).
  KeywordTable(const char* function, std::size_t positional, std::span<const Entry> pool,
               std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const Entry* found = nullptr;
      for (const Entry& e : pool)
        if (e.name && std::string_view(name) == e.name) found = &e;
      if (!found) throw InternalError("keyword table: no keyword " + std::string(name));
      entries_.push_back(*found);
    }
    for (const Entry& e : entries_)
      if (e.report) reported_.push_back(&e);
    layout(function, positional);
  }
  // The keywords of `chunks` one after another (methods that share runs of keywords).
  KeywordTable(const char* function, std::size_t positional, std::initializer_list<std::span<const Entry>> chunks) {
    for (std::span<const Entry> chunk : chunks) entries_.insert(entries_.end(), chunk.begin(), chunk.end());
    for (const Entry& e : entries_)
      if (e.report) reported_.push_back(&e);
    layout(function, positional);
  }
  // The keywords of `same` for another class (errors name `function`), followed by `more`
  // keywords of its own (reported after those of `same`).
  KeywordTable(const char* function, const KeywordTable& same, std::initializer_list<Entry> more = {})
      : entries_(same.entries_) {
    entries_.insert(entries_.end(), more.begin(), more.end());
    for (const Entry* e : same.reported_) reported_.push_back(&entries_[e - same.entries_.data()]);
    for (std::size_t i = same.entries_.size(); i < entries_.size(); ++i)
      if (entries_[i].report) reported_.push_back(&entries_[i]);
    layout(function, same.params_.positional);
  }
  // The tables of methods (def_fit, def_reader, def_writer, def_fit_transform take them whole).
  KeywordTable(const Method& method, std::initializer_list<Entry> entries)
      : KeywordTable(method.calls ? method.calls : method.function, method.positional, entries) {
    describe(method);
  }
  KeywordTable(const Method& method, std::initializer_list<std::span<const Entry>> chunks)
      : KeywordTable(method.calls ? method.calls : method.function, method.positional, chunks) {
    describe(method);
  }
  KeywordTable(const KeywordTable&) = delete;
  KeywordTable& operator=(const KeywordTable&) = delete;

  const ParamList& params() const { return params_; }
  const char* signature() const { return signature_.c_str(); }
  // "def {method}(self, ...)": the text signature of a method whose keywords the table lists.
  std::string method_signature(const char* method) const {
    return std::string("def ") + method + "(self, " + signature_ + ")";
  }

  // The method's name ("fit"), its docstring and its result type (nullptr: not given).
  const char* method() const { return method_.c_str(); }
  const char* doc() const { return doc_; }
  const char* result() const { return result_; }
  // "def {method}(self, ...) -> {result}": the method's text signature, its result the table's,
  // else `fallback` (nullptr: none, which typed_signature refuses at registration).
  std::string member_signature(const char* fallback = nullptr) const {
    std::string sig = std::string("def ") + method_ + "(self" + (signature_.empty() ? "" : ", ") + signature_ + ")";
    if (const char* type = result_ ? result_ : fallback) sig += std::string(" -> ") + type;
    return sig;
  }

  // Every keyword converted pass by pass, in table order within a pass, an absent one from its
  // default; a check runs at its place in that order. `self` is the object of the call, for
  // the entries that read it (nullptr: a table without such entries).
  Given convert(const BoundArgs& a, const Object* self = nullptr) const {
    Given g{};
    int pass = 0, last = 0;
    for (const Entry& e : entries_) last = std::max(last, e.pass);
    for (; pass <= last; ++pass) {
      std::size_t slot = 0;  // the keyword's place in the bound arguments (checks take none)
      for (const Entry& e : entries_) {
        if (!e.name) {
          if (e.pass == pass) convert_one(g, e, nb::handle(), self);
          continue;
        }
        const std::size_t i = slot++;
        if (e.note && e.note_pass == pass) e.note(g, a.at(i));
        if (e.pass != pass) continue;
        if (nb::handle h = a.at(i); h.is_valid()) {
          convert_one(g, e, h, self);
        } else if (e.fallback && !hidden_default(e)) {
          convert_one(g, e, keyword_default(e.fallback), self);
        }
      }
    }
    return g;
  }

  // The report of keyword `name` (InternalError when the table reports no such keyword).
  nb::object (*report_of(std::string_view name) const)(const Settings&) { return entry(name).report; }

  // {name: stored value} for every keyword with a report.
  nb::dict settings(const Settings& s) const {
    nb::dict d;
    for (const Entry* e : reported_) d[e->name] = e->report(s);
    return d;
  }

  // A keyword the method reads itself from the bound arguments (no conversion here).
  static void read_by_method(Given&, std::string_view, nb::handle) {}
  // Converters and reports of a plain field.
  template <auto Member, auto Convert>
  static void set(Given& g, std::string_view name, nb::handle h) {
    g.*Member = Convert(name, h);
  }
  // None leaves the field (a std::optional) empty.
  template <auto Member, auto Convert>
  static void set_opt(Given& g, std::string_view name, nb::handle h) {
    if (h.is_none())
      g.*Member = std::nullopt;
    else
      g.*Member = Convert(name, h);
  }
  // A count of at least one, checked as it is converted ("{name} must be >= 1").
  template <auto Member>
  static void set_count(Given& g, std::string_view name, nb::handle h) {
    g.*Member = check_at_least_one(name, to_i64(name, h));
  }
  // The same for an unsigned count (to_u64: a negative count is the interpreter's OverflowError).
  template <auto Member>
  static void set_unsigned_count(Given& g, std::string_view name, nb::handle h) {
    g.*Member = to_u64(name, h);
    if (g.*Member == 0) check_at_least_one(name, 0);
  }
  // A converter that needs the call: `Convert(site, handle)` (documents_of, progress_of, ...);
  // `Convert(given, site, handle)` where it reads what earlier passes converted (a prior with a
  // row per document; a `Given&` one may take over what it reads); and either with the object first, `Convert(self, [given,] site, handle)`,
  // where it reads the object (documents in the fitted vocabulary, a corpus checked against the
  // settings).
  template <auto Member, auto Convert>
  static void set_at(Given& g, const CallSite& site, nb::handle h) {
    if constexpr (std::is_invocable_v<decltype(Convert), const CallSite&, nb::handle>)
      g.*Member = Convert(site, h);
    else
      g.*Member = Convert(g, site, h);
  }
  template <auto Member, auto Convert>
  static void set_on(Given& g, const CallSite& site, const Object& self, nb::handle h) {
    if constexpr (std::is_invocable_v<decltype(Convert), const Object&, const CallSite&, nb::handle>)
      g.*Member = Convert(self, site, h);
    else
      g.*Member = Convert(self, g, site, h);
  }
  template <auto Convert>
  static constexpr bool reads_object =
      std::is_invocable_v<decltype(Convert), const Object&, const CallSite&, nb::handle> ||
      std::is_invocable_v<decltype(Convert), const Object&, Given&, const CallSite&, nb::handle>;
  // The entry of such a keyword, converted in `pass`.
  template <auto Member, auto Convert>
  static constexpr Entry at(const char* name, const char* fallback = nullptr, int pass = 0) {
    if constexpr (reads_object<Convert>)
      return Entry{name, fallback, nullptr, nullptr, pass, nullptr, &set_on<Member, Convert>};
    else
      return Entry{name, fallback, nullptr, nullptr, pass, &set_at<Member, Convert>};
  }
  // `entry`, noting in `pass` into the bool `Flag` whether its keyword was given and not None.
  template <auto Flag>
  static void note_given(Given& g, nb::handle h) {
    g.*Flag = h.is_valid() && !h.is_none();
  }
  template <auto Flag>
  static constexpr Entry noting(Entry entry, int pass = 0) {
    entry.note = &note_given<Flag>;
    entry.note_pass = pass;
    return entry;
  }
  // A check between the conversions: a row without a keyword whose `Check(given)` (or
  // `Check(self, given)`, where it reads the object) runs in `pass`, in table order, and may
  // read what the earlier passes converted (and what earlier rows of its own pass did).
  template <auto Check>
  static void run_check(Given& g, const CallSite&, nb::handle) {
    Check(std::as_const(g));
  }
  template <auto Check>
  static void run_check_on(Given& g, const CallSite&, const Object& self, nb::handle) {
    Check(self, std::as_const(g));
  }
  template <auto Check>
  static constexpr Entry check(int pass = 0) {
    if constexpr (std::is_invocable_v<decltype(Check), const Given&>)
      return Entry{nullptr, nullptr, nullptr, nullptr, pass, &run_check<Check>};
    else
      return Entry{nullptr, nullptr, nullptr, nullptr, pass, nullptr, &run_check_on<Check>};
  }
  // A check whose result the later rows and the method read: stores `Derive(given)` (or
  // `Derive(self, given)`) in `Member` (a tolerance chosen from two keywords, with its warning;
  // corpora built from converted documents, which a `Given&` one takes over).
  template <auto Member, auto Derive>
  static void run_derive(Given& g, const CallSite&, nb::handle) {
    g.*Member = Derive(g);
  }
  template <auto Member, auto Derive>
  static void run_derive_on(Given& g, const CallSite&, const Object& self, nb::handle) {
    g.*Member = Derive(self, g);
  }
  template <auto Member, auto Derive>
  static constexpr Entry derived(int pass = 0) {
    if constexpr (std::is_invocable_v<decltype(Derive), Given&>)
      return Entry{nullptr, nullptr, nullptr, nullptr, pass, &run_derive<Member, Derive>};
    else
      return Entry{nullptr, nullptr, nullptr, nullptr, pass, nullptr, &run_derive_on<Member, Derive>};
  }
  // The not-fitted refusal of the object (its `fitted()`), at its place in `pass`.
  static void refuse_unfitted(Given&, const CallSite&, const Object& self, nb::handle) { (void)self.fitted(); }
  static constexpr Entry fitted(int pass = 0) {
    return Entry{nullptr, nullptr, nullptr, nullptr, pass, nullptr, &refuse_unfitted};
  }
  // `progress=None` as the reporter of the class's label, converted in `pass`.
  template <auto Member>
  static constexpr Entry progress(int pass = 0) {
    return at<Member, progress_of>("progress", "None", pass);
  }
  // A keyword the method reads itself, kept as the Python object it is (None for a None default).
  template <auto Member>
  static void keep(Given& g, std::string_view, nb::handle h) {
    g.*Member = nb::borrow(h);
  }
  template <auto Member>
  static nb::object report(const Settings& s) {
    return to_py(s.*Member);
  }
  // The report of a field of a record nested in the settings.
  template <auto Outer, auto Member>
  static nb::object report_in(const Settings& s) {
    return to_py((s.*Outer).*Member);
  }

 private:
  // The names, the text signature and the parameter list of the entries.
  void layout(const char* function, std::size_t positional) {
    describe(Method{function, positional});
    std::vector<const char*> defaults;
    std::size_t required = 0;
    for (const Entry& e : entries_) {
      if (!e.name) continue;
      names_.push_back(e.name);
      defaults.push_back(e.fallback);
      if (!e.fallback && required == names_.size() - 1) ++required;
    }
    signature_ = keyword_signature(names_, defaults, positional);
    params_ = ParamList{function, {}, required, positional, {names_.data(), names_.size()}};
  }

  void describe(const Method& m) {
    const std::string_view function = m.function;
    const std::size_t dot = function.rfind('.');
    method_ = std::string(dot == std::string_view::npos ? function : function.substr(dot + 1));
    label_ = m.label ? std::string(m.label) : std::string(function.substr(0, dot));
    doc_ = m.doc;
    result_ = m.result;
  }

  void convert_one(Given& g, const Entry& e, nb::handle h, const Object* self) const {
    const CallSite site{e.name ? e.name : "", method_, label_.c_str()};
    if (e.convert_on) {
      if (!self) throw InternalError("keyword table: an entry that reads the object, converted without one");
      e.convert_on(g, site, *self, h);
    } else if (e.convert_at) {
      e.convert_at(g, site, h);
    } else {
      e.convert(g, e.name, h);
    }
  }

  // A default the signature shows as "...": an absent keyword keeps the member's initial value.
  static bool hidden_default(const Entry& e) { return std::string_view(e.fallback) == "..."; }

  const Entry& entry(std::string_view name) const {
    for (const Entry& e : entries_)
      if (e.name && name == e.name && e.report) return e;
    throw InternalError("keyword table: no reported keyword " + std::string(name));
  }

  std::vector<Entry> entries_;
  std::vector<const Entry*> reported_;
  std::vector<const char*> names_;
  std::string signature_;
  ParamList params_;
  std::string method_, label_;
  const char* doc_ = "";
  const char* result_ = nullptr;
};

// The table of a method that reads every keyword itself (read_by_method): its parameter list
// and text signature.
struct NoKeywords {};
using MethodKeys = KeywordTable<NoKeywords, NoKeywords>;
// The keywords of a method that takes only `data`: MethodKeys{"CTM.transform", 1, {kDataOnly}}.
inline constexpr MethodKeys::Entry kDataOnly[] = {{"data", nullptr, MethodKeys::read_by_method, nullptr}};

// The keywords of a method that converts only `iters` and reads the others itself, with a
// count as its default or None (the constructor's or the model's own count).
struct ItersGiven {
  std::uint64_t iters;
};
using ItersKeys = KeywordTable<ItersGiven, ItersGiven>;
struct OptionalItersGiven {
  std::optional<std::uint64_t> iters;
};
using OptionalItersKeys = KeywordTable<OptionalItersGiven, OptionalItersGiven>;

// __init__ of a class whose keywords a table lists: `check(given)` runs the class's checks on
// the converted keywords and returns the settings.
template <class Py, class Given, class Settings, class Check>
void def_init(nb::class_<Py>& cls, const KeywordTable<Given, Settings>& table, Check check) {
  def_init<Py>(cls, table.params(), [&table, check](const BoundArgs& a) {
    Given given = table.convert(a);
    return check(given);
  });
}

// The members of a method table (KeywordTable with a Method): each derives its name, its text
// signature with "-> T" and its docstring from the table, converts every keyword into the
// table's Given before `body` runs (pass by pass, as the table says), and hands `body` the
// converted arguments, so that a body never reads a keyword by name.
//
//   struct SageFitArgs : SageFitOptions { Corpus corpus; nb::object groups; PyProgress progress; };
//   using FitKeys = KeywordTable<SageFitArgs, SageFitArgs>;
//   const FitKeys kFit{{"SAGE.fit", 2, "Fit on ..."},
//                      {FitKeys::at<&SageFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
//                       {"groups", nullptr, FitKeys::keep<&SageFitArgs::groups>, nullptr},
//                       {"iters", "1000", FitKeys::set<&SageFitArgs::iters, to_u64>, nullptr},
//                       FitKeys::progress<&SageFitArgs::progress>(1)}};
//   SageState fit(PySage& self, SageFitArgs& a);     // a.corpus, a.progress, a.iters
//   def_fit<PySage>(cls, kFit, fit);                  // "def fit(self, data, groups, ...) -> Self"
//
// The checks between the conversions are rows of the table too, without a keyword (they are in
// neither the parameter list nor the signature): each runs at its place, pass by pass and in
// table order within a pass, and reads what was converted before it. A table whose third
// argument names the class reads the object as well: the converting member hands it over, so a
// converter or a check may take `const Py& self` first (the fitted vocabulary, the settings), and
// `Keys::fitted(pass)` is the not-fitted refusal at its place.
//
//   using FitKeys = KeywordTable<LdaFitGiven, LdaFitGiven, PyLda>;
//   void check_num_samples(const LdaFitGiven& a);                           // raises, or returns
//   LdaFitCorpus fit_corpus_of(const PyLda& self, const CallSite&, nb::handle data);
//   const FitKeys kFit{{"LDA.fit", 1, "..."},
//                      {FitKeys::at<&LdaFitGiven::corpus, fit_corpus_of>("data", nullptr, 3),
//                       ..., FitKeys::progress<&LdaFitGiven::progress>(2),
//                       FitKeys::check<check_tolerance>(1),            // before the reporter
//                       FitKeys::check<check_num_samples>(2)}};        // after it, before the data
//
// `Keys::derived<&Given::m, f>(pass)` is a check whose result later rows read (a corpus built
// from converted documents, a tolerance chosen from two keywords); `Keys::noting<&Given::flag>`
// records in pass 0 whether a keyword was given, for a check that runs before it converts
// ("pass either features= or covariates=").

// The object a method table's entries read: the call's own, where the table names the class
// (or a base of it) as its Object; none for a table that reads no object.
template <class Object, class Py>
const Object* object_of(const Py& self) {
  if constexpr (std::is_same_v<Object, NoObject>) {
    return nullptr;
  } else {
    static_assert(std::is_base_of_v<Object, Py>, "the table's Object is the class of the method (or its base)");
    return &self;
  }
}

// The `fitted` byte of a state a fit returns, where its record has one: derived from the state
// (holds_fit), so that a fit body never sets it.
template <class State>
void mark_fit(State& state) {
  if constexpr (requires { state.fitted; }) state.fitted = holds_fit(state);
}

// fit(...) -> self: `body(self, args)` returns the new state (its `fitted` byte set by mark_fit).
template <class Py, class Given, class Settings, class Object, class Body>
void def_fit(nb::class_<Py>& cls, const KeywordTable<Given, Settings, Object>& table, Body body) {
  def_fit<Py>(
      cls, table.method(), table.params(),
      [&table, body](Py& self, const BoundArgs& a) {
        Given given = table.convert(a, object_of<Object>(self));
        auto state = body(self, given);
        mark_fit(state);
        return state;
      },
      table.member_signature("typing_extensions.Self").c_str(), table.doc());
}

// fit_transform(...): fits as def_fit does, then `result(state)`.
template <class Py, class Given, class Settings, class Object, class Body, class Result>
void def_fit_transform(nb::class_<Py>& cls, const KeywordTable<Given, Settings, Object>& table, Body body,
                       Result result) {
  def_fit_transform<Py>(
      cls, table.params(),
      [&table, body](Py& self, const BoundArgs& a) {
        Given given = table.convert(a, object_of<Object>(self));
        auto state = body(self, given);
        mark_fit(state);
        return state;
      },
      result, table.member_signature().c_str(), table.doc());
}

// A method that reads the object: `body(const Py&, Given&)` under a shared hold (the converted
// arguments are the call's own: a body may move a corpus out or report progress).
template <class Py, class Given, class Settings, class Object, class Body>
void def_reader(nb::class_<Py>& cls, const KeywordTable<Given, Settings, Object>& table, Body body) {
  def_reader<Py>(
      cls, table.method(), table.params(),
      [&table, body](const Py& self, const BoundArgs& a) -> nb::object {
        Given given = table.convert(a, object_of<Object>(self));
        return body(self, given);
      },
      table.member_signature().c_str(), table.doc());
}

// A method that changes the object in place: `body(Py&, Given&)` under an exclusive hold.
template <class Py, class Given, class Settings, class Object, class Body>
void def_writer(nb::class_<Py>& cls, const KeywordTable<Given, Settings, Object>& table, Body body) {
  def_writer<Py>(
      cls, table.method(), table.params(),
      [&table, body](Py& self, const BoundArgs& a) -> nb::object {
        Given given = table.convert(a, object_of<Object>(self));
        return body(self, given);
      },
      table.member_signature().c_str(), table.doc());
}

// A module function whose keywords a table lists (a Method named by the function alone,
// "inspect_lift_scores"): the text signature "{name}({keywords})" and the docstring come from the
// table, the keywords convert before `Body(Given&)` runs.
//   const LiftKeys kLift{{"inspect_lift_scores", 2, "Topic diagnostic: ..."}, {...}};
//   add_function<kLift, lift>(m);
template <auto& Table, auto Body>
nb::object table_function(nb::args args, nb::kwargs kwargs) {
  auto given = Table.convert(bind_args(Table.params(), args, kwargs));
  return Body(given);
}

template <auto& Table, auto Body>
void add_function(nb::module_& m) {
  const std::string signature = std::string(Table.method()) + "(" + Table.signature() + ")";
  add_function<&table_function<Table, Body>>(m, Table.method(), signature.c_str(), Table.doc());
}

}  // namespace merova::py
