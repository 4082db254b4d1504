// Test helper: a fresh directory under /tmp, removed with everything in it at the end of the
// test, and the names it holds.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdlib>
#include <set>
#include <string>

namespace merova::test_support {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/merova-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    DIR* d = ::opendir(path.c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
    return out;
  }
};

}  // namespace merova::test_support
