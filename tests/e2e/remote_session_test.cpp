// The built door in a remote call: a caller on a real loopback socket, either dialled in
// through a listening COM port or handed over by the "BBS" as an inherited descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/caller.h"
#include "host/cp437.h"
#include "host/screen_text.h"
#include "tests/support/case_names.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";
constexpr char kUploader[] = "The top uploader is: ";
constexpr char kNoCarrierExit[] = "No carrier..., Exiting with error level 99.";
constexpr size_t kTimeLeftOffset = 1317;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The local screen as the door left it: one UTF-8 glyph and one attribute per cell.
struct LocalScreen {
  host::DumpedScreen screen;
  std::string text;

  bool Parse(const std::string& dump) {
    text = dump.substr(0, dump.find("\n--\n") + 1);
    return screen.Parse(dump) && screen.Rows() == 25;
  }
  int RowWith(const std::string& s) const {
    int row = -1, col = -1;
    return screen.Find(s, row, col) ? row : -1;
  }
  std::string CharAt(int row, int col) const {
    std::string out;
    host::AppendUtf8(screen.Cell(row, col).glyph, out);
    return out;
  }
  int AttrAt(int row, int col) const { return screen.Cell(row, col).attr; }
};

int CallerRowWith(host::VtermScreen& s, const std::string& text) {
  for (int r = 0; r < host::VtermScreen::kRows; ++r)
    if (s.RowText(r).find(text) != std::string::npos) return r;
  return -1;
}

struct Door {
  pid_t pid = -1;
  int exitCode = -1;
  bool timedOut = false;

  // Waits for the end; a door that hangs is killed and reported as timed out.
  void Wait(double seconds = 30) {
    if (pid < 0) return;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!timedOut && WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    pid = -1;
  }
  ~Door() {
    if (pid > 0) {
      kill(-pid, SIGKILL);  // the door and whatever it started
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnelix_remote_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + dir.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() +
                      " localLogon=no comPortNumber=1 commDriverType=0 >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
    dropBefore = ReadAll(dir / "PCEDOOR.DA1");
    ASSERT_EQ(dropBefore.size(), 1704u);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The drop file names the port as one the BBS runs through its FOSSIL driver.
  void UseFossilPort() {
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() + " commDriverType=3 >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
    dropBefore = ReadAll(dir / "PCEDOOR.DA1");
  }

  // Starts the door on node 1, headless, with its screen dumped at exit. inheritFd >= 0
  // is handed to the door as descriptor 3, and with stdoutToo as standard output too.
  void Start(Door& door, const std::vector<std::string>& env, int inheritFd = -1,
             bool stdoutToo = false) {
    fs::remove(dir / "port");
    fs::remove(dir / "screen");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Its own process group, ended whole at the tear-down.
      setpgid(0, 0);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (inheritFd >= 0) {
        if (inheritFd != 3) {
          dup2(inheritFd, 3);
          close(inheritFd);
        } else {
          fcntl(3, F_SETFD, 0);
        }
        if (stdoutToo) dup2(3, 1);
      }
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "VPC_CONSOLE=headless",
                                       "VPC_SCREEN_DUMP=" + (dir / "screen").string(),
                                       "PCEXPRESS=" + dir.string()};
      envs.insert(envs.end(), env.begin(), env.end());
      // Minutes left count whole minutes of the clock: unless a case sets the clock, none
      // ends during a test.
      if (std::none_of(env.begin(), env.end(),
                       [](const std::string& e) { return e.rfind("VPC_CLOCK=", 0) == 0; }))
        envs.push_back("VPC_CLOCK=12:00:00");
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string doorPath = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
      std::string node = "-N1";
      char* argv[] = {doorPath.data(), node.data(), nullptr};
      execve(doorPath.c_str(), argv, envp.data());
      _exit(127);
    }
    door.pid = pid;
    started = Clock::now();
  }

  // Starts the door behind a listening COM1 and dials it.
  void StartAndDial(Door& door, host::Caller& caller, std::vector<std::string> env = {}) {
    env.push_back("VPC_COM1=tcp-listen:127.0.0.1:0");
    env.push_back("VPC_PORT_FILE=" + (dir / "port").string());
    Start(door, env);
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
  }

  LocalScreen Local() {
    LocalScreen s;
    EXPECT_TRUE(s.Parse(ReadAll(dir / "screen"))) << "no screen dump";
    return s;
  }

  // The drop file came back, changed at most in the minutes left.
  void ExpectDropFileWrittenBack(int minutesLeft = -1) {
    std::string after = ReadAll(dir / "PCEDOOR.DA1");
    ASSERT_EQ(after.size(), dropBefore.size());
    for (size_t i = 0; i < after.size(); ++i) {
      if (i == kTimeLeftOffset || i == kTimeLeftOffset + 1) continue;
      ASSERT_EQ(after[i], dropBefore[i]) << "drop file changed at offset " << i;
    }
    if (minutesLeft >= 0) {
      int v = uint8_t(after[kTimeLeftOffset]) | uint8_t(after[kTimeLeftOffset + 1]) << 8;
      EXPECT_EQ(v, minutesLeft);
    }
  }

  fs::path dir;
  std::string dropBefore;
  Clock::time_point started;
};

TEST_F(RemoteSession, CallerSeesTheReportAsTheSysopDoesAndItsKeyEndsTheDoor) {
  Door door;
  host::Caller caller;
  // The call starts a few seconds before a minute turns, so the time left goes down by one.
  StartAndDial(door, caller, {"VPC_CLOCK=10:00:55"});
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  host::VtermScreen& remote = caller.Screen();
  EXPECT_TRUE(remote.Contains("The top uploader is: Ulf Uploadson with his 3288 cps speed."))
      << remote.Text();
  EXPECT_TRUE(remote.Contains("The top downloader is: Rita Rapidfire with his 3412 cps speed."));

  std::this_thread::sleep_until(started + std::chrono::seconds(7));
  ASSERT_TRUE(caller.Send("x"));
  door.Wait();
  ASSERT_FALSE(door.timedOut);
  EXPECT_EQ(door.exitCode, 0) << ReadAll(dir / "stdout");
  ExpectDropFileWrittenBack(59);

  // The report's rows, from the logo's first line to the closing prompt, cell by cell.
  LocalScreen local = Local();
  int remoteFirst = CallerRowWith(remote, "_____     __     ____");
  int remoteLast = CallerRowWith(remote, kPressAnyKey);
  int localFirst = local.RowWith("_____     __     ____");
  ASSERT_GE(remoteFirst, 0);
  ASSERT_GT(remoteLast, remoteFirst);
  ASSERT_GE(localFirst, 0) << local.text;
  // The status bar may take rows of the local screen; the report itself may not differ.
  EXPECT_EQ(local.RowWith(kUploader) - localFirst, CallerRowWith(remote, kUploader) - remoteFirst);
  ASSERT_LT(localFirst + (remoteLast - remoteFirst), 25);
  int mismatches = 0;
  for (int r = remoteFirst; r <= remoteLast; ++r) {
    int lr = localFirst + (r - remoteFirst);
    ASSERT_EQ(local.screen.Cols(), 80);
    for (int c = 0; c < 80; ++c) {
      std::string lc = local.CharAt(lr, c);
      int la = local.AttrAt(lr, c);
      if (remote.CharAt(r, c) != lc || (lc != " " && remote.AttrAt(r, c) != la)) {
        if (++mismatches <= 5)
          ADD_FAILURE() << "row " << r << " col " << c << ": caller '" << remote.CharAt(r, c)
                        << "' " << std::hex << int(remote.AttrAt(r, c)) << ", local '" << lc << "' "
                        << la;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The colours themselves, not only their agreement.
  int row = CallerRowWith(remote, kUploader);
  int col = int(remote.RowText(row).find("Ulf"));
  EXPECT_EQ(remote.AttrAt(row, col), 0x05);
  EXPECT_EQ(remote.AttrAt(row, col - 3), 0x03);
}

// Through the FOSSIL driver the caller cannot tell the difference: the same report, row
// by row and colour by colour, and the same end on a key.
TEST_F(RemoteSession, TheFossilDriverShowsTheCallerTheSameReport) {
  std::vector<std::string> rows[2];
  std::vector<std::vector<int>> attrs[2];
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) UseFossilPort();
    Door door;
    host::Caller caller;
    StartAndDial(door, caller, {"VPC_CLOCK=10:00:05"});
    ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
    host::VtermScreen& remote = caller.Screen();
    int first = CallerRowWith(remote, "_____     __     ____");
    int last = CallerRowWith(remote, kPressAnyKey);
    ASSERT_GE(first, 0);
    for (int r = first; r <= last; ++r) {
      rows[pass].push_back(remote.RowText(r));
      std::vector<int> a;
      for (int c = 0; c < 80; ++c) a.push_back(remote.AttrAt(r, c));
      attrs[pass].push_back(a);
    }
    ASSERT_TRUE(caller.Send("x"));
    door.Wait();
    ASSERT_FALSE(door.timedOut);
    EXPECT_EQ(door.exitCode, 0) << ReadAll(dir / "stdout");
    ExpectDropFileWrittenBack();
  }
  EXPECT_EQ(rows[1], rows[0]);
  EXPECT_TRUE(attrs[1] == attrs[0]) << "the colours differ";
}

// A caller who stops typing is warned and timed out through the FOSSIL driver too.
TEST_F(RemoteSession, TheFossilDriversCallerTimesOut) {
  UseFossilPort();
  Door door;
  host::Caller caller;
  StartAndDial(door, caller, {"VPC_CLOCK=10:00:30", "VPC_CLOCK_RATE=60"});
  ASSERT_TRUE(caller.WaitForText("Warning: Inactivity timeout in 60 sec.", 60))
      << caller.Screen().Text();
  door.Wait();
  ASSERT_FALSE(door.timedOut);
  EXPECT_EQ(door.exitCode, 0) << ReadAll(dir / "stdout");
  ExpectDropFileWrittenBack();
}

// Off until the port's close stops dropping DTR: the machine's UART starts with DTR low,
// the driver saves that at open and puts it back at close, and the falling edge hangs up
// the BBS's call.
TEST_F(RemoteSession, InheritedSocketStaysUpForTheBbsAfterTheDoor) {
  // The BBS answers the call on its own listener and hands the accepted socket over.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), false, &err))
      << err;
  int bbsEnd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(bbsEnd, 0);
  close(listener);

  Door door;
  Start(door, {"VPC_COM1=fd:3"}, bbsEnd);
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  ASSERT_TRUE(caller.Send("q"));
  door.Wait();
  ASSERT_FALSE(door.timedOut);
  EXPECT_EQ(door.exitCode, 0) << ReadAll(dir / "stdout");
  ExpectDropFileWrittenBack();

  // Back at the BBS: the line is neither shut down nor at its end, either way.
  pollfd p{bbsEnd, POLLIN | POLLRDHUP, 0};
  ASSERT_GE(poll(&p, 1, 200), 0);
  EXPECT_FALSE(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) << "revents " << p.revents;
  const std::string back = "\r\nBack at the board.";
  ASSERT_EQ(send(bbsEnd, back.data(), back.size(), MSG_NOSIGNAL), ssize_t(back.size()));
  EXPECT_TRUE(caller.WaitForText("Back at the board.", 10)) << caller.Screen().Text();
  EXPECT_FALSE(caller.PeerClosed());
  ASSERT_TRUE(caller.Send("m"));
  char c = 0;
  pollfd in{bbsEnd, POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 5000), 1);
  EXPECT_EQ(recv(bbsEnd, &c, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(c, 'm');
  close(bbsEnd);
}

// Many launchers give the caller's socket as standard output as well as fd:N: the
// caller gets the report once, and nothing of the local console.
TEST_F(RemoteSession, StandardOutputOnTheCallersSocketGetsNothingOfTheConsole) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), false, &err))
      << err;
  int bbsEnd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(bbsEnd, 0);
  close(listener);

  Door door;
  Start(door, {"VPC_COM1=fd:3"}, bbsEnd, true);
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  ASSERT_TRUE(caller.Send("q"));
  door.Wait();
  ASSERT_FALSE(door.timedOut);
  EXPECT_EQ(door.exitCode, 0) << ReadAll(dir / "stdout");
  ExpectDropFileWrittenBack();
  // Whatever the door wrote came before the BBS's next words.
  const std::string back = "\r\nBack at the board.";
  ASSERT_EQ(send(bbsEnd, back.data(), back.size(), MSG_NOSIGNAL), ssize_t(back.size()));
  ASSERT_TRUE(caller.WaitForText("Back at the board.", 10)) << caller.Screen().Text();
  const std::string& got = caller.Received();
  size_t first = got.find(kUploader);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(got.find(kUploader, first + 1), std::string::npos) << "the report came twice";
  // The local screen still has it all.
  EXPECT_NE(Local().RowWith(kUploader), -1);
  close(bbsEnd);
}
using testsupport::PrintTo;

struct HangupCase {
  const char* name;
  bool longDemo;  // a display file longer than the transmit ring, so the door is still writing
  const char* hangupAt;  // text on the caller's screen
  bool fossil = false;   // the port runs through the FOSSIL driver
};

class CallerHangsUp : public RemoteSession, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(CallerHangsUp, NoCarrierEndsTheDoorWith99AndTheDropFileGoesBack) {
  if (GetParam().fossil) UseFossilPort();
  if (GetParam().longDemo) {
    std::string demo;
    // Far more than the transmit ring and the sockets' buffers hold together, so the
    // door is still writing when the caller hangs up, however fast the output runs.
    for (int i = 0; i < 60000; ++i)
      demo += "DEMO LINE " + std::to_string(i) + " of a long display file\r\n";
    std::ofstream(dir / "DEMO.ANS", std::ios::binary) << demo;
  }
  Door door;
  host::Caller caller;
  StartAndDial(door, caller);
  if (GetParam().longDemo) {
    // What arrived, not what the screen still shows: a fast stream scrolls past.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (caller.Received().find(GetParam().hangupAt) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      caller.Poll(20);
    ASSERT_NE(caller.Received().find(GetParam().hangupAt), std::string::npos);
  } else {
    ASSERT_TRUE(caller.WaitForText(GetParam().hangupAt, 30)) << caller.Screen().Text();
  }
  caller.Hangup();
  door.Wait();
  ASSERT_FALSE(door.timedOut);
  EXPECT_EQ(door.exitCode, 99);
  LocalScreen local = Local();
  EXPECT_GE(local.RowWith(kNoCarrierExit), 0) << local.text;
  if (GetParam().longDemo) {
    EXPECT_LT(local.RowWith(kUploader), 0) << "the report went on: " << local.text;
  }
  ExpectDropFileWrittenBack();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CallerHangsUp,
    ::testing::Values(HangupCase{"DuringTheOutput", true, "DEMO LINE 3 "},
                      HangupCase{"InTheKeyWait", false, kPressAnyKey},
                      HangupCase{"FossilDuringTheOutput", true, "DEMO LINE 3 ", true},
                      HangupCase{"FossilInTheKeyWait", false, kPressAnyKey, true}),
    [](const ::testing::TestParamInfo<HangupCase>& i) { return std::string(i.param.name); });

struct OpenFailure {
  const char* name;
  std::vector<std::string> env;
  int level;
  std::vector<std::string> shown;
  bool fossil = false;
};

class PortOpenFails : public RemoteSession, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(PortOpenFails, EndsAtStartWithItsReportAndErrorLevel) {
  if (GetParam().fossil) UseFossilPort();
  Door door;
  Start(door, GetParam().env);
  door.Wait();
  ASSERT_FALSE(door.timedOut);
  EXPECT_EQ(door.exitCode, GetParam().level);
  LocalScreen local = Local();
  for (const auto& s : GetParam().shown) {
    EXPECT_GE(local.RowWith(s), 0) << s << "\n" << local.text;
  }
  EXPECT_LT(local.RowWith(kUploader), 0);
  ExpectDropFileWrittenBack();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortOpenFails,
    ::testing::Values(
        OpenFailure{"NothingOnTheLine", {"VPC_COM1=none"}, 99, {"No carrier...", "Error code: 99"}},
        OpenFailure{"NoUartAtCom1",
                    {"VPC_UART1=absent"},
                    202,
                    {"Failed to open port...", "Error code: 202"}},
        // 2950, no FOSSIL answers: the code's low byte.
        OpenFailure{"NoFossilDriver",
                    {"VPC_FOSSIL=off"},
                    134,
                    {"Failed to open port...", "Error code: 134"},
                    true}),
    [](const ::testing::TestParamInfo<OpenFailure>& i) { return std::string(i.param.name); });

}  // namespace
