// The sysop's jump to DOS end to end: the built door in a real terminal (tmux), Alt+J,
// a real shell with the DOS prompt, a command, EXIT, the door back; alone and with a
// caller on a TCP line who must not lose the call nor see what it typed meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "host/caller.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";
constexpr char kLeft[] = "SysOp has left the building...";
constexpr char kBack[] = "Thnx for waiting.";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class JumpToDos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/tarnelix_jump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    tools = std::string(VELKAN_BINARY_DIR) + "/records";
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " + tools +
                       " " + dir.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override {
    tmux.Kill();
    if (!dir.empty()) fs::remove_all(dir);
  }
  void Start(const std::string& env, bool remote) {
    if (remote) {
      std::string set = tools + " set " + (dir / "PCEDOOR.DA1").string() +
                        " localLogon=no comPortNumber=1 commDriverType=0 >/dev/null";
      ASSERT_EQ(std::system(set.c_str()), 0);
    }
    std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
    std::string cmd = "cd " + testsupport::ShellQuote(dir.string()) +
                      " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                      " VPC_CLOCK=12:00:00 SHELL=/bin/bash " +
                      (remote ? "VPC_COM1=tcp-listen:127.0.0.1:0 VPC_PORT_FILE=" +
                                    testsupport::ShellQuote((dir / "port").string()) + " "
                              : std::string()) +
                      env + " " + door + " -N1";
    ASSERT_TRUE(tmux.Start(cmd));
    if (remote) {
      std::string port;
      auto deadline = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < deadline) {
        port = ReadAll(dir / "port");
        if (!port.empty() && port.back() == '\n') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_FALSE(port.empty()) << "the door published no port";
      port.pop_back();
      std::string err;
      ASSERT_TRUE(caller.Connect("127.0.0.1:" + port, false, &err)) << err;
      ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
    }
    ASSERT_TRUE(tmux.WaitFor(kPressAnyKey, 20000)) << tmux.Capture();
  }
  bool Received(const std::string& text, double seconds = 15) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      if (caller.Received().find(text) != std::string::npos) return true;
      caller.Poll(20);
    }
    return false;
  }
  // In the shell: the prompt made from the kit's PROMPT, a command that runs, EXIT.
  void WorkInTheShell() {
    ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\" to return to Velkan", 20000)) << tmux.Capture();
    EXPECT_TRUE(tmux.WaitFor(dir.string() + ">")) << tmux.Capture();
    tmux.SendText("echo sum=$((6*7))");
    tmux.SendKeys({"Enter"});
    EXPECT_TRUE(tmux.WaitFor("sum=42")) << tmux.Capture();
    tmux.SendText("EXIT");
    tmux.SendKeys({"Enter"});
  }

  testsupport::TmuxSession tmux;
  host::Caller caller;
  fs::path dir;
  std::string tools;
};

TEST_F(JumpToDos, LocalShellWithThePromptThenTheDoorComesBack) {
  Start("", false);
  tmux.SendKeys({"M-j"});
  WorkInTheShell();
  ASSERT_TRUE(tmux.WaitFor(std::string(kLeft) + kBack, 20000)) << tmux.Capture();
  EXPECT_TRUE(tmux.WaitFor("The top uploader is: Ulf Uploadson")) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

TEST_F(JumpToDos, TheCallerWaitsSeesBothTextsAndNothingItTypedMeanwhile) {
  Start("", true);
  std::string before = ReadAll(dir / "PCEDOOR.DA1");
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(Received(kLeft)) << caller.Received();
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  // Keys from the caller while the sysop is away are thrown away, not read later.
  ASSERT_TRUE(caller.Send("zzz"));
  WorkInTheShell();
  ASSERT_TRUE(Received(kBack)) << caller.Received();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tmux.WaitForExit(500), -1) << "the caller's keys ended the door";
  ASSERT_TRUE(caller.Send("q"));
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
  // Written back whole at the normal end.
  EXPECT_EQ(ReadAll(dir / "PCEDOOR.DA1").size(), before.size());
}

TEST_F(JumpToDos, AShellKilledOrMissingLeavesTheDoorRunning) {
  Start("", false);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  tmux.SendText("kill -KILL $$");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor(std::string(kLeft) + kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

TEST_F(JumpToDos, NoCommandProcessorLeavesTheDoorRunning) {
  Start("COMSPEC='C:\\nowhere\\COMMAND.COM' PATH=/nonexistent", false);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor(std::string(kLeft) + kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

TEST_F(JumpToDos, CtrlCInTheShellGoesToTheShell) {
  Start("", false);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  // The sum shows only once the shell runs the line, so the sleep is under way at it.
  tmux.SendText("echo ready=$((2+3)); sleep 30");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor("ready=5")) << tmux.Capture();
  tmux.SendKeys({"C-c"});
  tmux.SendText("echo still=$((1+1))");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor("still=2")) << tmux.Capture();
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

}  // namespace
