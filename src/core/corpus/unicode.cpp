#include "core/corpus/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <new>

namespace merova {

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread (ICU case maps are not meant to be shared while in use).
UCaseMap* thread_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);  // root locale: no tailoring
    if (U_FAILURE(status) || !m) throw std::bad_alloc();
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(m);
  }();
  return map.get();
}

}  // namespace

void to_lower_full(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    out.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return;
  }
  // Lower-casing grows UTF-8 text by at most a factor of 3 (U+0130: 2 bytes -> 3 bytes), so
  // one retry with the exact size is enough in every case.
  out.resize(s.size() + s.size() / 2 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(thread_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(len));
    status = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(thread_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                               static_cast<int32_t>(s.size()), &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    out.assign(s);  // not reached for valid UTF-8; keep the text as it came
    return;
  }
  out.resize(static_cast<std::size_t>(len));
}

std::string to_lower_full(std::string_view s) {
  std::string out;
  to_lower_full(s, out);
  return out;
}

}  // namespace merova
