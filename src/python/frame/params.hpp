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

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "python/frame/args.hpp"
#include "python/frame/model.hpp"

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

template <class Given, class Settings>
struct Keyword {
  const char* name;
  const char* fallback;  // default as the signature shows it; nullptr: required; "...": the value Given starts with
  void (*convert)(Given&, std::string_view, nb::handle);   // stores the converted value (or raises)
  nb::object (*report)(const Settings&);                   // its `settings` entry; nullptr: none
};

template <class Given, class Settings>
class KeywordTable {
 public:
  using Entry = Keyword<Given, Settings>;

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
        if (std::string_view(name) == e.name) found = &e;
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
  KeywordTable(const KeywordTable&) = delete;
  KeywordTable& operator=(const KeywordTable&) = delete;

  const ParamList& params() const { return params_; }
  const char* signature() const { return signature_.c_str(); }
  // "def {method}(self, ...)": the text signature of a method whose keywords the table lists.
  std::string method_signature(const char* method) const {
    return std::string("def ") + method + "(self, " + signature_ + ")";
  }

  // Every keyword converted in table order, an absent one from its default.
  Given convert(const BoundArgs& a) const {
    Given g{};
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (nb::handle h = a.at(i); h.is_valid()) {
        e.convert(g, e.name, h);
      } else if (e.fallback && !hidden_default(e)) {
        e.convert(g, e.name, keyword_default(e.fallback));
      }
    }
    return g;
  }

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
    std::vector<const char*> defaults;
    std::size_t required = 0;
    for (const Entry& e : entries_) {
      names_.push_back(e.name);
      defaults.push_back(e.fallback);
      if (!e.fallback && required == names_.size() - 1) ++required;
    }
    signature_ = keyword_signature(names_, defaults, positional);
    params_ = ParamList{function, {}, required, positional, {names_.data(), names_.size()}};
  }

  // A default the signature shows as "...": an absent keyword keeps the member's initial value.
  static bool hidden_default(const Entry& e) { return std::string_view(e.fallback) == "..."; }

  const Entry& entry(std::string_view name) const {
    for (const Entry& e : entries_)
      if (name == e.name && e.report) return e;
    throw InternalError("keyword table: no reported keyword " + std::string(name));
  }

  std::vector<Entry> entries_;
  std::vector<const Entry*> reported_;
  std::vector<const char*> names_;
  std::string signature_;
  ParamList params_;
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

}  // namespace merova::py
