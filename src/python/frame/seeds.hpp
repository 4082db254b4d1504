// Seed-word dictionaries from Python ({topic name: [words or patterns]}).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace merova::py {

struct SeedDict {
  std::vector<std::string> names;                  // the dict's keys, in iteration order
  std::vector<std::vector<std::string>> patterns;  // aligned with `names`
};

// ValueError "seed/keyword dict keys must be strings (topic names)", "seed/keyword dict
// values must be lists of strings" or "provide at least one seeded/keyword topic".
SeedDict parse_seed_dict(nanobind::handle value);

}  // namespace merova::py
