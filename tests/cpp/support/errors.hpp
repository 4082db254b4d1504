// Test helper: the message of the merova::Error that `f` throws, checking its kind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.hpp"

namespace merova::test_support {

template <class F>
std::string error_message_of(ErrorKind kind, F&& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  return "<no error>";
}

template <class F>
std::string value_error_of(F&& f) {
  return error_message_of(ErrorKind::ValueError, std::forward<F>(f));
}

}  // namespace merova::test_support
