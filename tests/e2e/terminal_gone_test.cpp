// The sysop's terminal going away under a running door (its window closed, the terminal
// server killed) ends the door as a hang-up from the BBS would: exit 99, the record
// written back, no process left spinning on a dead tty.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/door_run.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace e2e {
namespace {

bool Alive(int pid) {
  return kill(pid, 0) == 0;
}

TEST(TerminalGone, TheDoorEndsAsOnAHangUpAndWritesTheRecordBack) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  TempFolder bbs;
  std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                     VELKAN_BINARY_DIR + "/records " + bbs.path.string() + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // An old time on the drop file, so its write-back shows whatever minutes it carries.
  fs::path dropFile = bbs.path / "PCEDOOR.DA1";
  std::string before = ReadFile(dropFile);
  auto old = fs::last_write_time(dropFile) - std::chrono::hours(24);
  fs::last_write_time(dropFile, old);
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  std::string dir = testsupport::ShellQuote(bbs.path.string());
  std::string cmd = "cd " + dir + " && PCEXPRESS=" + dir + " VPC_LOG=" + dir +
                    "/node.log sh -c 'echo $$ > door.pid; exec " + door + " -N1'";
  int pid = 0;
  {
    testsupport::TmuxSession tmux;
    ASSERT_TRUE(tmux.Start(cmd));
    ASSERT_TRUE(tmux.WaitFor("Press any key to quit to pc/x!")) << tmux.Capture();
    pid = std::stoi(ReadFile(bbs.path / "door.pid"));
    ASSERT_TRUE(Alive(pid));
    tmux.Kill();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ended = !Alive(pid);
  if (!ended) kill(pid, SIGKILL);
  ASSERT_TRUE(ended) << "the door outlived its terminal";
  std::string log = ReadFile(bbs.path / "node.log");
  EXPECT_NE(log.find("the local terminal hung up"), std::string::npos) << log;
  EXPECT_NE(log.find("end: ErrorLevel 99"), std::string::npos) << log;
  EXPECT_NE(fs::last_write_time(dropFile), old) << "the drop file was not written back";
  EXPECT_EQ(ReadFile(dropFile).size(), before.size());
}

}  // namespace
}  // namespace e2e
