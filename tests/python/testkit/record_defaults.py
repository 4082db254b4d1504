"""Writes the testkit's record_defaults.hpp: for every keyword table of the bindings that converts
into a settings or fit-options record of the model layer, the record's default of each member a
keyword converts into, read from a value-initialised record. Run by the build (the tables and
records are read from the sources, so a new model's tables are tied without a list kept by hand):

    python record_defaults.py SOURCE_ROOT OUTPUT

A table is found as `const Keys kName{"Class.method", ...}` (or a name constant), its Given as
`using Keys = KeywordTable<Given, Settings>`, the record as the Given's base (or the Given itself,
or the Settings when the Given is a struct of its own), and each keyword as an entry
`{"keyword", default, Keys::set<&Given::member, ...>` whose member the record declares."""

import glob
import os
import re
import sys

# Records whose headers cannot share a translation unit with the others'.
EXCLUDED = {"ThreadTmSettings"}


def records_of(root):
    """{struct name: (header, {member names})} of the model layer's records."""
    out = {}
    for header in sorted(glob.glob(f"{root}/models/**/*.hpp", recursive=True) +
                         glob.glob(f"{root}/core/**/*.hpp", recursive=True)):
        text = open(header).read()
        for m in re.finditer(r"^struct (\w+)\s*(?::\s*[\w:, ]+)?\{(.*?)^\};", text, re.S | re.M):
            fields, depth = set(), 0
            for line in m.group(2).split("\n"):
                code = line.split("//")[0].strip()
                if depth == 0:
                    f = re.match(r"^([\w:<>, ]+?)\s+(\w+)(\s*=\s*[^;]+|\s*\{[^;]*\})?;$", code)
                    if f and not code.startswith(("using", "return", "static", "friend")):
                        fields.add(f.group(2))
                depth += code.count("{") - code.count("}")
            out.setdefault(m.group(1), (os.path.relpath(header, root), fields))
    return out


def scan(text):
    bases = {m.group(1): m.group(2).split("::")[-1]
             for m in re.finditer(r"struct (\w+)\s*:\s*(?:public\s+)?([\w:]+)\s*\{", text)}
    aliases = {m.group(1): (m.group(2), m.group(3))
               for m in re.finditer(r"using (\w+) = KeywordTable<(\w+),\s*(\w+)(?:,\s*\w+)?>;", text)}
    entries = {}
    for m in re.finditer(r'\{"(\w+)",\s*("(?:[^"\\]|\\.)*"|nullptr)\s*,\s*\w+::'
                         r'(?:set|set_opt|set_count|set_unsigned_count)<&(\w+)::(\w+)', text):
        keyword, _, given, member = m.groups()
        entries.setdefault(given, {})[keyword] = member
    return bases, aliases, entries


def tables_of(root, records):
    """{table name: (record, header, {keyword: member})}."""
    files = sorted(glob.glob(f"{root}/python/**/*.cpp", recursive=True) +
                   glob.glob(f"{root}/python/**/*.hpp", recursive=True))
    shared = scan("".join(open(f).read() for f in files if f.endswith(".hpp")))
    out = {}
    for f in files:
        text = open(f).read()
        local = scan(text)
        bases, aliases, entries = ({**shared[i], **local[i]} for i in range(3))
        types = dict(re.findall(r"using (\w+) = (\w+);", text))
        names = dict(re.findall(r'(?:const char|constexpr char|constexpr const char\s*\*|const char\s*\*)\s*(k\w+)'
                                r'(?:\[\])?\s*=\s*"([^"]+)"', text))
        regions = {m.group(1): text[m.start():text.find("};", m.start())]
                   for m in re.finditer(r"const (?:\w+::Entry|\w+) (k\w+)(?:\[\])?\s*(?:=\s*)?\{", text)}
        for m in re.finditer(r'const (\w+) (k\w+)\{\s*\{?\s*(?:"([A-Za-z0-9_]+(?:\.\w+)?)"|(k\w+)\s*,)', text):
            alias, var, function, named = m.groups()
            function = function or names.get(named)
            if alias not in aliases or function is None or function.endswith("__new__"):
                continue
            region = regions.get(var, "")
            region += "".join(regions.get(r, "") for r in re.findall(r"\b(k\w+)\b", region) if r != var)
            given, settings = aliases[alias]
            record = types.get(given, given)
            while record not in records and record in bases:
                record = types.get(bases[record], bases[record])
            if record not in records:
                record = types.get(settings, settings)  # a Given of its own, converted into the record
            if record not in records or record in EXCLUDED:
                continue
            header, fields = records[record]
            for keyword, member in entries.get(given, {}).items():
                if member in fields and f'"{keyword}"' in region:
                    out.setdefault(function, (record, header, {}))[2][keyword] = member
    return out


PRELUDE = """// Written by record_defaults.py at build time: the defaults of the settings and fit-option
// records the keyword tables convert into, under each table's name ("LDA", "LDA.fit") and
// keyword, read from a value-initialised record.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

{includes}

namespace merova::testkit {{

namespace nb = nanobind;

// The Python value of a record member: None for an empty optional, a list for a vector.
template <class T>
nb::object record_value(const T& v);
template <class T>
nb::object record_value_of(const std::optional<T>& v) {{
  return v ? record_value(*v) : nb::none();
}}
template <class T>
nb::object record_value_of(const std::vector<T>& v) {{
  nb::list out;
  for (const T& x : v) out.append(record_value(x));
  return out;
}}
template <class T>
nb::object record_value(const T& v) {{
  if constexpr (std::is_same_v<T, bool>) {{
    return nb::bool_(v);
  }} else if constexpr (std::is_floating_point_v<T>) {{
    return nb::float_(v);
  }} else if constexpr (std::is_integral_v<T>) {{
    return nb::int_(v);
  }} else if constexpr (std::is_same_v<T, std::string>) {{
    return nb::str(v.c_str(), v.size());
  }} else {{
    return record_value_of(v);
  }}
}}

inline nb::dict record_defaults_of_every_table() {{
  nb::dict out;
{tables}
  return out;
}}

}}  // namespace merova::testkit
"""


def main(root, output):
    tables = tables_of(root, records_of(root))
    includes = "\n".join(f'#include "{h}"' for h in sorted({h for _, h, _ in tables.values()}))
    body = []
    for name, (record, _, fields) in sorted(tables.items()):
        body.append(f"  {{\n    const {record} r{{}};\n    nb::dict d;")
        body += [f'    d["{keyword}"] = record_value(r.{member});' for keyword, member in fields.items()]
        body.append(f'    out["{name}"] = d;\n  }}')
    text = PRELUDE.format(includes=includes, tables="\n".join(body))
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
