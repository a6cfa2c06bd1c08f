// The BBS's signals as the boot code sees them: recorded, merged while the first is
// being acted on, and the hard end only for a program that did not end on the first.
#include "host/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct SecondSignalCase {
  const char* name;
  int first, second;
  int apartMs;
  bool takeFirst;  // the program takes the first before the second comes
  bool dies;
};
void PrintTo(const SecondSignalCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondSignal : public ::testing::TestWithParam<SecondSignalCase> {};

// In a child of its own: the handlers are the process's.
TEST_P(SecondSignal, IsMergedWithinTheGraceOnly) {
  const SecondSignalCase& c = GetParam();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    host::InstallSignalHandlers();
    raise(c.first);
    int taken = c.takeFirst ? host::TakePendingSignal() : 0;
    if (c.takeFirst && taken != c.first) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.apartMs));
    raise(c.second);
    // Merged: recorded for the boot code to act on (again).
    _exit(host::TakePendingSignal() != 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (c.dies) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.second);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SecondSignal,
    ::testing::Values(
        SecondSignalCase{"HupThenTermBeforeTheFirstIsTaken", SIGHUP, SIGTERM, 0, false, false},
        SecondSignalCase{"TermTwiceAfterTheFirstIsTaken", SIGTERM, SIGTERM, 5, true, false},
        SecondSignalCase{"IntTwice", SIGINT, SIGINT, 0, false, false},
        SecondSignalCase{"TermAfterTheGrace", SIGHUP, SIGTERM, 5200, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
