// The sysop's jump to DOS end to end: the built door in a real terminal (tmux), Alt+J,
// a real shell with the DOS prompt, a command, EXIT, the door back; alone and with a
// caller on a TCP line who must not lose the call nor see what it typed meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "host/caller.h"
#include "tests/e2e/door_run.h"
#include "tests/support/missing_tool.h"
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

// Whether the process is gone within two seconds: no such process, or one that only
// waits to be reaped.
bool Gone(const std::string& pid) {
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string number, name, state;
    if (!(stat >> number >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class JumpToDos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
    char tmpl[] = "/tmp/tarnelix_jump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    tools = std::string(VELKAN_BINARY_DIR) + "/records";
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " + tools +
                       " " + dir.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    bbs = dir;
  }
  // The sample board made again in a folder below dir, where the door then runs.
  void MoveBoardTo(const std::string& below) {
    bbs = dir / below;
    fs::create_directories(bbs);
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " + tools +
                       " " + testsupport::ShellQuote(bbs.string()) + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override {
    tmux.Kill();
    if (!dir.empty()) fs::remove_all(dir);
  }
  void Start(const std::string& env, bool remote) {
    if (remote) {
      std::string set = tools + " set " + testsupport::ShellQuote((bbs / "PCEDOOR.DA1").string()) +
                        " localLogon=no comPortNumber=1 commDriverType=" + driver + " >/dev/null";
      ASSERT_EQ(std::system(set.c_str()), 0);
    }
    std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
    std::string cmd = prelude + "cd " + testsupport::ShellQuote(bbs.string()) +
                      " && PCEXPRESS=" + testsupport::ShellQuote(bbs.string()) +
                      " VPC_CLOCK=12:00:00 SHELL=/bin/bash VPC_LOG=" +
                      testsupport::ShellQuote((dir / "node.log").string()) + " " +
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
  // The door's process, from the start line of its node log.
  pid_t DoorPid() {
    std::string log = ReadAll(dir / "node.log");
    size_t at = log.find("(pid ");
    return at == std::string::npos ? -1 : pid_t(std::stol(log.substr(at + 5)));
  }
  // In the shell: its process number written where the test finds it.
  std::string ShellPid() {
    tmux.SendText("echo $$ > " + testsupport::ShellQuote((dir / "shellpid").string()));
    tmux.SendKeys({"Enter"});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string pid;
    while (Clock::now() < deadline) {
      pid = ReadAll(dir / "shellpid");
      if (!pid.empty() && pid.back() == '\n') {
        pid.pop_back();
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
  }
  // The drop file as the door must write it back after the sysop raised the level by 5.
  std::string DropFileWithLevelRaised() {
    fs::copy_file(dir / "PCEDOOR.DA1", dir / "expected.DA1", fs::copy_options::overwrite_existing);
    std::string print = tools + " print " + (dir / "expected.DA1").string() +
                        " --type dropfile | sed -n 's/^securityLevel = //p' > " +
                        (dir / "level").string();
    EXPECT_EQ(std::system(print.c_str()), 0);
    int level = std::stoi(ReadAll(dir / "level"));
    std::string set = tools + " set " + (dir / "expected.DA1").string() +
                      " --type dropfile securityLevel=" + std::to_string(level + 5) + " >/dev/null";
    EXPECT_EQ(std::system(set.c_str()), 0);
    return ReadAll(dir / "expected.DA1");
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
  fs::path dir, bbs;
  std::string tools;
  std::string prelude;       // run by the pane's shell before the door's command
  std::string driver = "0";  // the drop file's driver for a remote call: 0 UART, 3 FOSSIL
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
  std::string expected = DropFileWithLevelRaised();
  tmux.SendKeys({"S-PPage"});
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
  // Written back at the normal end, with the sysop's change.
  EXPECT_EQ(ReadAll(dir / "PCEDOOR.DA1"), expected);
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
  // The sysop is told, not only the log.
  EXPECT_TRUE(tmux.WaitFor("Alt+J: the DOS shell could not start, result 0207h")) << tmux.Capture();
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

// The BBS ends the call while the sysop is in the shell: the shell is hung up, the door
// comes back, writes the caller's record back and ends with 99, and no shell is left.
TEST_F(JumpToDos, ABbsSignalDuringTheShellEndsTheCall) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    if (sig != SIGTERM) {
      TearDown();
      SetUp();
    }
    Start("", true);
    std::string expected = DropFileWithLevelRaised();
    tmux.SendKeys({"S-PPage"});
    tmux.SendKeys({"M-j"});
    ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
    std::string shell = ShellPid();
    ASSERT_FALSE(shell.empty()) << tmux.Capture();
    pid_t door = DoorPid();
    ASSERT_GT(door, 0);
    auto sent = Clock::now();
    kill(door, sig);
    EXPECT_EQ(tmux.WaitForExit(5000), 99) << tmux.Capture();
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2));
    EXPECT_TRUE(Gone(shell)) << "the shell outlived the door";
    EXPECT_EQ(ReadAll(dir / "PCEDOOR.DA1"), expected);
  }
}

TEST_F(JumpToDos, ABbsSignalInTheTypeFileDialogEndsTheCall) {
  Start("", true);
  std::string expected = DropFileWithLevelRaised();
  tmux.SendKeys({"S-PPage"});
  tmux.SendKeys({"M-t"});
  ASSERT_TRUE(tmux.WaitFor("Enter path + filename", 20000)) << tmux.Capture();
  tmux.SendText("NOTES");
  auto sent = Clock::now();
  kill(DoorPid(), SIGTERM);
  EXPECT_EQ(tmux.WaitForExit(5000), 99) << tmux.Capture();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(ReadAll(dir / "PCEDOOR.DA1"), expected);
}

// The door killed outright in the shell: the shell goes with it and the terminal is the
// user's again; the next door to swap in that folder takes the swap file away.
TEST_F(JumpToDos, AKilledDoorTakesItsShellAndLeavesNoSwapFileForLong) {
  fs::create_directory(dir / "swap");
  std::string env = "VPC_EMS=0 VPC_XMS=0 TMP=" + testsupport::ShellQuote((dir / "swap").string());
  Start(env, false);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  std::string shell = ShellPid();
  ASSERT_FALSE(shell.empty()) << tmux.Capture();
  EXPECT_FALSE(fs::is_empty(dir / "swap")) << "the door was not swapped to a file";
  kill(DoorPid(), SIGKILL);
  EXPECT_TRUE(Gone(shell)) << "the shell outlived the door";
  // The terminal's own shell goes on: it reports how the door ended.
  EXPECT_EQ(tmux.WaitForExit(5000), 128 + SIGKILL) << tmux.Capture();

  testsupport::TmuxSession next;
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  ASSERT_TRUE(next.Start("cd " + testsupport::ShellQuote(dir.string()) +
                         " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                         " VPC_CLOCK=12:00:00 SHELL=/bin/bash " + env + " " + door + " -N1"));
  ASSERT_TRUE(next.WaitFor(kPressAnyKey, 20000)) << next.Capture();
  next.SendKeys({"M-j"});
  ASSERT_TRUE(next.WaitFor("Type \"EXIT\"", 20000)) << next.Capture();
  next.SendText("EXIT");
  next.SendKeys({"Enter"});
  ASSERT_TRUE(next.WaitFor(kBack, 20000)) << next.Capture();
  next.SendKeys({"q"});
  EXPECT_EQ(next.WaitForExit(20000), 0);
  EXPECT_TRUE(fs::is_empty(dir / "swap")) << "a swap file was left";
}

// A PATH of a thousand characters of long folder names reaches the shell as the host
// has it, and the shell finds its programs along it (dash: no start file of the user's
// changes PATH on the way).
TEST_F(JumpToDos, ALongPathReachesTheShellWhole) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (int i = 0; path.size() < 1000; ++i)
    path += ":/opt/a-folder-with-a-rather-long-name-" + std::to_string(i) + "/bin";
  Start("SHELL=/bin/dash PATH=" + testsupport::ShellQuote(path), false);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  tmux.SendText("echo \"$PATH\" > path.txt; ls / > ls.txt; echo listed");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor("\nlisted")) << tmux.Capture();
  EXPECT_EQ(ReadAll(dir / "path.txt"), path + "\n");
  EXPECT_NE(ReadAll(dir / "ls.txt").find("usr"), std::string::npos);
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

// A BBS that hands the caller's connection over as standard error: the sysop's shell
// writes its prompt and errors there, and all of it must reach the sysop's terminal,
// none of it the caller.
TEST_F(JumpToDos, TheCallerOnStandardErrorSeesNothingOfTheShell) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  std::string port = std::to_string(ntohs(at.sin_port));
  std::string set = tools + " set " + (dir / "PCEDOOR.DA1").string() +
                    " localLogon=no comPortNumber=1 commDriverType=0 >/dev/null";
  ASSERT_EQ(std::system(set.c_str()), 0);
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  ASSERT_TRUE(tmux.Start(
      "cd " + testsupport::ShellQuote(dir.string()) +
      " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
      " VPC_CLOCK=12:00:00 SHELL=/bin/bash VPC_COM1=fd:2,telnet bash -c " +
      testsupport::ShellQuote("exec 2<>/dev/tcp/127.0.0.1/" + port + "; exec \"$0\" -N1") + " " +
      door));
  int line = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(line, 0);
  std::string got;
  ASSERT_TRUE(e2e::ReadUntil(line, e2e::kKeyWaitPrompt, 30, &got)) << got;
  ASSERT_TRUE(tmux.WaitFor(kPressAnyKey, 20000)) << tmux.Capture();
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(e2e::ReadUntil(line, kLeft, 15, &got)) << got;
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  tmux.SendText("echo to-the-error-stream >&2");
  tmux.SendKeys({"Enter"});
  EXPECT_TRUE(tmux.WaitFor("\nto-the-error-stream")) << tmux.Capture();
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(e2e::ReadUntil(line, kBack, 15, &got)) << got;
  EXPECT_EQ(got.find("to-the-error-stream"), std::string::npos) << got;
  EXPECT_EQ(got.find("Type \"EXIT\""), std::string::npos) << got;
  ASSERT_EQ(write(line, "q", 1), 1);
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
  close(line);
}

// What the shell wrote into a file of the test's, once the line ending it is there.
std::string AwaitFile(const fs::path& p) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string text;
  while (Clock::now() < deadline) {
    text = ReadAll(p);
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text;
}

struct Folder {
  const char* name;
  std::string below;
};

class JumpFromFolder : public JumpToDos, public ::testing::WithParamInterface<Folder> {};

// A door in a folder DOS cannot name (200 characters deep, or with "\" in a name): the
// shell opens in it, and after EXIT Alt+T shows the door's own file, not a parent's.
TEST_P(JumpFromFolder, TheShellOpensThereAndTheDoorStaysThere) {
  MoveBoardTo(GetParam().below);
  std::ofstream(bbs / "OWN.TXT") << "the door's own file\r\n";
  std::ofstream(bbs.parent_path() / "OWN.TXT") << "the parent's file\r\n";
  Start("", false);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  tmux.SendText("pwd -P > " + testsupport::ShellQuote((dir / "where").string()));
  tmux.SendKeys({"Enter"});
  EXPECT_EQ(AwaitFile(dir / "where"), fs::canonical(bbs).string() + "\n");
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"M-t"});
  ASSERT_TRUE(tmux.WaitFor("Enter path + filename")) << tmux.Capture();
  tmux.SendText("OWN.TXT");
  tmux.SendKeys({"Enter"});
  EXPECT_TRUE(tmux.WaitFor("the door's own file")) << tmux.Capture();
  EXPECT_EQ(tmux.Capture().find("the parent's file"), std::string::npos);
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
}

INSTANTIATE_TEST_SUITE_P(Folders, JumpFromFolder,
                         ::testing::Values(Folder{"deep", std::string(64, 'a') + "/" +
                                                              std::string(64, 'b') + "/" +
                                                              std::string(70, 'c')},
                                           Folder{"odd",
                                                  "the \\ $HOME board/n\xC3\xBC"
                                                  "de \xC3\xA9t\xC3\xA9 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// COMSPEC as the host names it: a host path to the shipped command processor.
TEST_F(JumpToDos, AComspecInHostFormStartsTheShell) {
  Start("COMSPEC=" + testsupport::ShellQuote(std::string(VELKAN_BINARY_DIR) + "/COMMAND.COM"),
        false);
  tmux.SendKeys({"M-j"});
  WorkInTheShell();
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

// A door installed out of the tree finds the command processor in the share folder
// beside its own, with no COMSPEC.
TEST_F(JumpToDos, AnInstalledDoorFindsTheCommandProcessorByItself) {
  fs::create_directories(dir / "prefix/bin");
  fs::create_directories(dir / "prefix/share/velkan");
  fs::copy_file(std::string(VELKAN_BINARY_DIR) + "/tarnelix", dir / "prefix/bin/tarnelix");
  fs::copy_file(std::string(VELKAN_BINARY_DIR) + "/COMMAND.COM",
                dir / "prefix/share/velkan/COMMAND.COM");
  std::string cmd = "cd " + testsupport::ShellQuote(dir.string()) +
                    " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                    " VPC_CLOCK=12:00:00 SHELL=/bin/bash PATH=/usr/bin:/bin " +
                    (dir / "prefix/bin/tarnelix").string() + " -N1";
  ASSERT_TRUE(tmux.Start("env -u COMSPEC sh -c " + testsupport::ShellQuote(cmd)));
  ASSERT_TRUE(tmux.WaitFor(kPressAnyKey, 20000)) << tmux.Capture();
  tmux.SendKeys({"M-j"});
  WorkInTheShell();
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

// An environment of 50 KB: DOS's block keeps within 32 KB with the kit's COMSPEC and
// PROMPT, and the shell still gets every variable, the last one too.
TEST_F(JumpToDos, ABigEnvironmentReachesTheShellWhole) {
  // Too long for a command line of tmux's: read by the pane's shell from a file.
  std::ofstream vars(dir / "vars");
  for (int i = 0; i < 50; ++i)
    vars << "export VELKAN_BIG_" << i << "=" << std::string(1000, char('a' + i % 26)) << "\n";
  vars << "export VELKAN_LAST=the-last-one\n";
  vars.close();
  prelude = ". " + testsupport::ShellQuote((dir / "vars").string()) + " && ";
  Start("", false);
  tmux.SendKeys({"M-j"});
  WorkInTheShell();
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  tmux.SendText("echo \"$VELKAN_LAST ${#VELKAN_BIG_49}\" > " +
                testsupport::ShellQuote((dir / "last").string()));
  tmux.SendKeys({"Enter"});
  EXPECT_EQ(AwaitFile(dir / "last"), "the-last-one 1000\n");
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

// The door's standard error into the BBS's log: the shell's prompt, its echo and its
// errors go to the sysop's terminal, none of it into the log.
TEST_F(JumpToDos, TheShellWritesNothingIntoTheBbssLog) {
  fs::path log = dir / "bbs.log";
  std::ofstream(log) << "the BBS's own line\n";
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  ASSERT_TRUE(tmux.Start("cd " + testsupport::ShellQuote(dir.string()) +
                         " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                         " VPC_CLOCK=12:00:00 SHELL=/bin/bash " + door + " -N1 2>>" +
                         testsupport::ShellQuote(log.string())));
  ASSERT_TRUE(tmux.WaitFor(kPressAnyKey, 20000)) << tmux.Capture();
  tmux.SendKeys({"M-j"});
  WorkInTheShell();
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  tmux.SendText("ls /no-such-folder-here");
  tmux.SendKeys({"Enter"});
  EXPECT_TRUE(tmux.WaitFor("no-such-folder-here': No such file")) << tmux.Capture();
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor(kBack, 20000)) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
  EXPECT_EQ(ReadAll(log), "the BBS's own line\n");
}

struct Typing {
  const char* name;
  const char* driver;
  int keys;
};

class JumpWithDriver : public JumpToDos, public ::testing::WithParamInterface<Typing> {};

// A caller who types on while the sysop is in the shell: all of it is thrown away, what
// the host's socket held too, and the call goes on until the caller's next key. Through
// FOSSIL, more than its input buffer holds, so that the socket holds some too.
TEST_P(JumpWithDriver, KeysTypedDuringTheShellAreThrownAway) {
  driver = GetParam().driver;
  Start("", true);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(Received(kLeft)) << caller.Received();
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  for (int sent = 0; sent < GetParam().keys; sent += 100) {
    ASSERT_TRUE(caller.Send(std::string(100, 'z')));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WorkInTheShell();
  ASSERT_TRUE(Received(kBack)) << caller.Received();
  EXPECT_EQ(tmux.WaitForExit(1500), -1) << "the caller's keys ended the door";
  ASSERT_TRUE(caller.Send("q"));
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, JumpWithDriver,
                         ::testing::Values(Typing{"Uart", "0", 300}, Typing{"Fossil", "3", 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct JobCase {
  const char* name;
  const char* shell;
  int signal;
};

class JumpJobs : public JumpToDos, public ::testing::WithParamInterface<JobCase> {};

// The sysop's jobs go with the call however the door ends, one that ignores the hang-up
// too (after the grace); only what left the shell's session on purpose stays.
TEST_P(JumpJobs, TheShellsJobsGoWithTheDoor) {
  bool bbs = GetParam().signal == SIGTERM;
  Start(std::string("SHELL=") + GetParam().shell, bbs);
  tmux.SendKeys({"M-j"});
  ASSERT_TRUE(tmux.WaitFor("Type \"EXIT\"", 20000)) << tmux.Capture();
  auto file = [&](const char* name) { return testsupport::ShellQuote((dir / name).string()); };
  tmux.SendText("sleep 1000 & echo $! > " + file("job") +
                "; (trap '' HUP TERM; exec sleep 999) & " + "echo $! > " + file("stubborn") +
                "; setsid sh -c 'echo $$ > " + (dir / "kept").string() + "; exec sleep 998' &");
  tmux.SendKeys({"Enter"});
  std::string job = AwaitFile(dir / "job"), stubborn = AwaitFile(dir / "stubborn"),
              kept = AwaitFile(dir / "kept");
  ASSERT_FALSE(job.empty() || stubborn.empty() || kept.empty()) << tmux.Capture();
  job.pop_back();
  stubborn.pop_back();
  kept.pop_back();
  kill(DoorPid(), GetParam().signal);
  EXPECT_EQ(tmux.WaitForExit(5000), bbs ? 99 : 128 + SIGKILL) << tmux.Capture();
  EXPECT_TRUE(Gone(job)) << "a job outlived the door";
  EXPECT_TRUE(Gone(stubborn)) << "a job that ignores the hang-up outlived the door";
  EXPECT_FALSE(Gone(kept)) << "a job of its own session is the sysop's";
  kill(pid_t(std::stol(kept)), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Shells, JumpJobs,
                         ::testing::Values(JobCase{"DashKilled", "/bin/dash", SIGKILL},
                                           JobCase{"DashBbsSignal", "/bin/dash", SIGTERM},
                                           JobCase{"BusyBoxKilled", "/bin/busybox", SIGKILL},
                                           JobCase{"BusyBoxBbsSignal", "/bin/busybox", SIGTERM},
                                           JobCase{"BashKilled", "/bin/bash", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
