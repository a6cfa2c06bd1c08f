// The harness's door process: whatever runs in the door's process group goes with it
// when a test ends, passed or failed, so no door of a failed test spins on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/door_run.h"

namespace e2e {
namespace {

TEST(DoorProcess, EndsItsWholeProcessGroupWhenItGoes) {
  TempFolder bbs;
  ASSERT_TRUE(MakeSampleBoard(bbs.path));
  DoorRun run{bbs.path, {"-N1"}};
  run.env = {"PCEXPRESS=" + bbs.path.string()};
  pid_t door = -1, helper = -1;
  {
    DoorProcess p;
    ASSERT_TRUE(p.Start(run));
    door = p.Pid();
    EXPECT_EQ(getpgid(door), door) << "the door leads no group of its own";
    // A stand-in for what a door starts (a shell, a program): another member of its group,
    // not the test's child.
    helper = fork();
    if (helper == 0) {
      pause();
      _exit(0);
    }
    ASSERT_EQ(setpgid(helper, door), 0);
  }
  // The helper is the test's child: reaped here once the group's end reached it.
  bool gone = WaitUntil(
      [&] {
        int status = 0;
        return waitpid(helper, &status, WNOHANG) == helper && WIFSIGNALED(status);
      },
      10);
  if (!gone) kill(helper, SIGKILL);
  EXPECT_TRUE(gone) << "a member of the door's group outlived it";
  EXPECT_NE(kill(door, 0), 0);
}

}  // namespace
}  // namespace e2e
