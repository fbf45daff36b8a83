// GoogleTest assertions for calls that return an Error or a Result: on
// failure they print the expression and the error's message, which a plain
// ASSERT_TRUE(result) cannot.
//
//   ASSERT_OK(db.Exec("..."));
//   auto rows = Query(...);
//   ASSERT_OK(rows);
#pragma once

#include <gtest/gtest.h>

#include "core/base/error.h"

namespace kestiva::testing_internal {

inline const Error* ErrorOf(const Error& e) { return e ? &e : nullptr; }
template <class T>
const Error* ErrorOf(const tl::expected<T, Error>& r) {
  return r ? nullptr : &r.error();
}

template <class T>
::testing::AssertionResult IsOk(const char* text, const T& value) {
  if (const Error* e = ErrorOf(value)) return ::testing::AssertionFailure() << text << " failed: " << e->Message();
  return ::testing::AssertionSuccess();
}

}  // namespace kestiva::testing_internal

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::kestiva::testing_internal::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::kestiva::testing_internal::IsOk, expr)
