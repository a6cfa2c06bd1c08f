// The whole road a BBS call takes: a telnet caller answered by the sample test BBS, the
// drop file it writes, the bridge, the built door on the inherited socket, and the BBS
// again on the same connection afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/caller.h"
#include "tests/support/case_names.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The caller waits for this prompt before sending its key, so the key reaches a door that is
// already asking for it.
constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";
// Counted in everything the caller received, to tell how often the report was sent to it.
constexpr char kUploader[] = "The top uploader is: ";

// A file that does not exist yet reads as an empty string, which lets WaitForPort poll for the
// port file before the BBS has written it.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}
using testsupport::PrintTo;

// One call as the test plays it. The last two members have defaults, so a case that needs neither
// can stop after its log lines.
struct CallCase {
  const char* name;
  const char* format;
  bool local;
  std::vector<std::string> env;
  int waitSeconds;                           // how long the caller stays before the key
  std::string minutesBack;                   // what the drop file says afterwards
  std::vector<std::string> logged;           // in the node log: the bridge's lines and the door's
  std::vector<std::string> bbsOptions = {};  // more options for the BBS script
  bool utf8Terminal = false;                 // the caller's terminal shows UTF-8
};

class TestBbs : public ::testing::TestWithParam<CallCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnelix_testbbs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + (dir / "bbs").string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override {
    if (bbs > 0) {
      kill(-bbs, SIGKILL);
      kill(bbs, SIGKILL);
      waitpid(bbs, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // The BBS script, serving one caller; keys is its standard input (the local keyboard).
  void StartBbs(const CallCase& c, const std::string& keys) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    bbs = fork();
    ASSERT_GE(bbs, 0);
    if (bbs == 0) {
      // The BBS, its bridge and door in a process group of their own, ended whole at the
      // tear-down.
      setpgid(0, 0);
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int out = open((dir / "bbs.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("VPC_CONSOLE", "headless", 1);
      setenv("VPC_LOG", (dir / "node.log").c_str(), 1);
      // Minutes left count whole minutes of the clock: none ends during a case that does
      // not set the clock itself.
      setenv("VPC_CLOCK", "12:00:00", 1);
      for (const auto& e : c.env) putenv(const_cast<char*>(e.c_str()));
      std::string script = std::string(VELKAN_SOURCE_DIR) + "/samples/hosting/test_bbs.py";
      std::vector<std::string> argv = {"python3",
                                       script,
                                       "--port",
                                       "0",
                                       "--port-file",
                                       (dir / "port").string(),
                                       "--once",
                                       "--format",
                                       c.format,
                                       "--bridge",
                                       std::string(VELKAN_BINARY_DIR) + "/bbsbridge",
                                       "--config",
                                       (dir / "bbs" / "EXPRESS.CF1").string(),
                                       "--door-dir",
                                       (dir / "bbs").string(),
                                       "--drop-dir",
                                       (dir / "nodes").string()};
      if (c.local) argv.push_back("--local");
      argv.insert(argv.end(), c.bbsOptions.begin(), c.bbsOptions.end());
      argv.push_back("--");
      argv.push_back(std::string(VELKAN_BINARY_DIR) + "/tarnelix");
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp("python3", args.data());
      _exit(127);
    }
    close(in[0]);
    if (!keys.empty()) {
      ssize_t n = write(in[1], keys.data(), keys.size());
      (void)n;
    }
    close(in[1]);
  }

  // The closing newline marks the port as completely written: "40123\n" gives "40123", while "401"
  // without it is polled again. Returns an empty string after 20 seconds.
  std::string WaitForPort() {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      std::string s = ReadAll(dir / "port");
      if (!s.empty() && s.back() == '\n') return s.substr(0, s.size() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // Returns the script's exit status, or -1 if it died from a signal or is still running at the
  // deadline. On a timeout bbs keeps its pid, so TearDown can kill the child; once reaped it is
  // set to -1, because the system may reuse that pid.
  int WaitForBbs(double seconds = 60) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(bbs, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bbs = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir;
  pid_t bbs = -1;
};

TEST_P(TestBbs, CallerReachesTheDoorAndComesBackToTheBbs) {
  const CallCase& c = GetParam();
  // A DEMO screen in the PC's box characters, which a UTF-8 terminal must get as UTF-8.
  if (c.utf8Terminal)
    std::ofstream(dir / "bbs" / "DEMO.ANS", std::ios::binary) << "\xC9\xCD\xCD\xBB\r\n";
  // In a local call the key comes from the script's standard input, since the caller on the line
  // sends none.
  StartBbs(c, c.local ? "x" : "");
  std::string port = WaitForPort();
  ASSERT_FALSE(port.empty()) << ReadAll(dir / "bbs.out");
  host::Caller caller;
  caller.ShowUtf8(c.utf8Terminal);
  std::string err;
  // Taken before connecting, so waitSeconds runs from the dialling and includes the time until the
  // prompt appears. With the clock set to 10:00:55, a stay of 7 seconds passes 10:01:00 and 60
  // minutes become 59.
  auto dialled = Clock::now();
  ASSERT_TRUE(caller.Connect("127.0.0.1:" + port, true, &err)) << err;
  if (!c.local) {
    ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30))
        << caller.Screen().Text() << ReadAll(dir / "bbs.out");
    std::this_thread::sleep_until(dialled + std::chrono::seconds(c.waitSeconds));
    ASSERT_TRUE(caller.Send("x"));
  }
  // This text has to arrive on the connection the door was using, which shows that the line
  // survived the door's end.
  std::string back =
      "Back at the Test BBS (the door said 0). Minutes left: " + c.minutesBack + ". Bye!";
  EXPECT_TRUE(caller.WaitForText(back, 30)) << caller.Screen().Text() << "\n"
                                            << ReadAll(dir / "bbs.out");
  std::string received = caller.Received();
  caller.Hangup();
  // Waiting for the exit first means bbs.out is complete when it is searched below.
  EXPECT_EQ(WaitForBbs(), 0) << ReadAll(dir / "bbs.out");
  EXPECT_NE(
      ReadAll(dir / "bbs.out").find("call ended: bridge exit 0, minutes left " + c.minutesBack),
      std::string::npos)
      << ReadAll(dir / "bbs.out");
  // Nothing meant for the sysop reached the caller: the report came once.
  EXPECT_EQ(Count(received, kUploader), c.local ? 0u : 1u) << received;
  // The four bytes C9 CD CD BB in DEMO.ANS must arrive as these four characters, three bytes each
  // in UTF-8.
  if (c.utf8Terminal) {
    EXPECT_NE(received.find("╔══╗"), std::string::npos) << received;
  }
  std::string log = ReadAll(dir / "node.log");
  // Each entry may stand anywhere in the log; their order is not checked.
  for (const auto& line : c.logged)
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    DropFiles, TestBbs,
    ::testing::Values(CallCase{"Door32SysAskingTheCallersTerminal",
                               "door32",
                               false,
                               {},
                               0,
                               "60",
                               {"remote, VPC_COM1=fd:3,telnet,auto",
                                "COM1: caller's terminal: UTF-8 (the cursor moved 1 column",
                                "bridge: the door ended with 0"},
                               {"--charset", "auto"},
                               true},
                      CallCase{"Door32SysOnTheSocket",
                               "door32",
                               false,
                               {},
                               0,
                               "60",
                               {"node 1: bridge: DOOR32.SYS", "remote, VPC_COM1=fd:3,telnet",
                                "node 1: COM1: caller connected (fd:3,telnet)",
                                "end: ErrorLevel 0 (normal end, the caller's key)",
                                "bridge: the door ended with 0"}},
                      // A few seconds before a minute turns, so one goes by in the door.
                      CallCase{"DoorSysMinutesComeBack",
                               "doorsys",
                               false,
                               {"VPC_CLOCK=10:00:55"},
                               7,
                               "59",
                               {"carries back 59 minutes left, security level 100"}},
                      CallCase{
                          "DorinfoLocal", "dorinfo", true, {}, 0, "60", {"local, VPC_COM1=none"}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
