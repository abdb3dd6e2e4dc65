/*
 * Checks how an error and its causes are joined into one text, how an errno value is worded, and
 * how the try macro hands a failure to the caller.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quillmox::base {
namespace {

TEST(Error, CauseChainJoinsWithColons) {
  Error inner("disk full");
  Error outer = Error("failed to write recent.json", inner).context("failed to save");
  EXPECT_EQ(outer.message(), "failed to save");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.full_text(), "failed to save: failed to write recent.json: disk full");
  EXPECT_EQ(outer.full_text(" / "), "failed to save / failed to write recent.json / disk full");
}

TEST(Error, OsErrorShowsStrerrorAndCode) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
}

Result<int> half(int v) {
  if (v % 2) return fail("odd " + std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  QM_TRY_ASSIGN(int h, half(v));
  // The second step can fail after the first has passed: 6 halves to 3, which is refused here, so
  // the message names 3 and not 6.
  QM_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, TryMacrosPassErrorsOn) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().message(), "odd 3");
}

}  // namespace
}  // namespace quillmox::base
