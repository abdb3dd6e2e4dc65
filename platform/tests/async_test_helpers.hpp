#pragma once

// Small helpers for tests that run coroutines on a real runtime.

#include <memory>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "platform/sleep.hpp"

namespace quillmox::platform::testing {

inline std::unique_ptr<Runtime> runtime_with(unsigned workers) {
  auto runtime = Runtime::build({.workers = workers, .blocking_threads = 1});
  EXPECT_TRUE(runtime);
  return std::move(*runtime);
}

using platform::sleep_for;

}  // namespace quillmox::platform::testing
