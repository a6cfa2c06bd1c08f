// A test that needs a program this machine lacks: on a developer's machine it skips with
// the reason; in CI (CI=true), where scripts/install-deps.sh has installed every tool, it
// fails, so that a check nobody ran never passes for one that did.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

}  // namespace testsupport

// Returns from the test (or its SetUp) like GTEST_SKIP.
#define VELKAN_SKIP_WITHOUT_TOOL(reason)   \
  do {                                     \
    if (::testsupport::InCi()) {           \
      GTEST_FAIL() << "in CI: " << reason; \
    }                                      \
    GTEST_SKIP() << reason;                \
  } while (0)
