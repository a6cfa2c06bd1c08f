// The node monitor with the built door, headless on a TCP caller: the sysop lists the
// node, reads its screen and types on its keyboard with the `velkan` tool; stale and
// unpublished sockets; clients that misbehave.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/caller.h"
#include "tests/e2e/door_run.h"
#include "tests/support/case_names.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Shown while the report waits for a key. Once this text is up, on the caller's side or in `velkan
// screen`, the door is ready for keys, so tests wait for it before they type.
constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";
// Stands on the page the report opens with. Its presence means that no key has changed the page,
// its absence that one has.
constexpr char kPage9[] = "Written with the Velkan door kit";
// Where the minutes left sit in PCEDOOR.DA1: two bytes, low byte first, read by
// TimeLeftWrittenBack().
constexpr size_t kTimeLeftOffset = 1317;

using e2e::WaitForLine;

std::string ReadAll(const fs::path& p) {
  return e2e::ReadFile(p);
}

// A client of the node's socket speaking the protocol by hand.
int ConnectToSocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf cuts at the size of sun_path and ends it with a NUL. The temporary folder keeps the
  // path short: "/tmp/tarnelix_monitor_XXXXXX/mon/node1" is 38 characters, and Linux has room for
  // 108.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // On failure the descriptor is closed here, so the caller of this function owns one only when
  // the result is not negative.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What one run of the tool gave. The status stays -1 when the command could not be started or did
// not exit normally; out holds standard output and standard error mixed, so error texts are looked
// for there too.
struct ToolResult {
  int status = -1;
  std::string out;
};

// Fixture with a board in a temporary folder and at most one tracked door. SetUp() prepares the
// board, Start() or StartAndDial() forks the door into pid, Velkan() runs the tool on the same
// monitor folder, and Wait() collects the exit code. TearDown() kills what is still tracked, so a
// test that reaps the door itself must set pid back to -1.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnelix_monitor_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Named but not created: the door makes it. Tests that need special rights on the folder
    // create it before they start the door, and the "off" test checks that it never appears.
    monitor = dir / "mon";
    // The board comes first, because the records tool below edits the drop file that this puts
    // there.
    ASSERT_TRUE(e2e::MakeSampleBoard(dir));
    // Turns the sample's drop file into that of a remote caller on COM1, the port that Spawn()
    // binds to a TCP listener.
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() +
                      " localLogon=no comPortNumber=1 commDriverType=0 >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
  }
  void TearDown() override {
    // With pid at -1 the calls below would be kill(1) and kill(-1), and the second signals every
    // process the user may signal. The guard is what keeps a test without a live door from doing
    // that.
    if (pid > 0) {
      kill(-pid, SIGKILL);  // the door and whatever it started
      // Reaches the child even if it has not yet made its own process group, when the group kill
      // above finds nothing.
      kill(pid, SIGKILL);
      // Reaped before the folder goes, so the door can no longer write into it while it is being
      // removed.
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Returns as soon as the fork has worked. A door that cannot be executed or refuses its settings
  // shows up later, in the exit code from Wait().
  void Start(const std::vector<std::string>& extra = {}) {
    pid = Spawn(extra);
    ASSERT_GE(pid, 0);
  }

  // A door of the board, as user runAs when set (with its group and no others).
  // With a gate, the door starts only when a byte comes on it.
  pid_t Spawn(const std::vector<std::string>& extra, const std::string& node = "-N1",
              uid_t runAsUid = 0, gid_t runAsGid = 0, int gate = -1) {
    // The child leaves with _exit and not exit, so that it does not run the test program's exit
    // handlers or flush its buffered output a second time. Its codes: 125 for no byte on the gate,
    // 126 for a failed folder or user change, 127 for a failed exec.
    pid_t child = fork();
    if (child == 0) {
      // Its own process group, ended whole at the tear-down.
      setpgid(0, 0);
      // The door gets an empty standard input, so it cannot take keys from the terminal the tests
      // run in.
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      // Opened before the change of user below, so the file can be created even when the door's
      // user has no right to do so. Both output streams go into it, which is why tests look for
      // error messages in "stdout".
      int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      // The environment is built from nothing, so settings of the shell that runs the tests do not
      // reach the door. Port 0 lets the kernel pick a free port, and the door writes the one it
      // got to VPC_PORT_FILE.
      std::vector<std::string> envs = {"PATH=/usr/bin:/bin",
                                       "VPC_CONSOLE=headless",
                                       "PCEXPRESS=" + dir.string(),
                                       "VPC_COM1=tcp-listen:127.0.0.1:0",
                                       "VPC_PORT_FILE=" + (dir / "port").string(),
                                       "VPC_LOG=" + (dir / "node.log").string()};
      // The sanitizer settings are the exception: they are passed on from the test run, when set.
      for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(name)) envs.push_back(std::string(name) + "=" + v);
      envs.push_back("VPC_MONITOR=" + monitor.string());
      // Minutes left count whole minutes of the clock: none ends during a test.
      envs.push_back("VPC_CLOCK=12:00:00");
      // A setting of the case's own takes the place of the one above.
      for (const auto& e : extra) {
        // The name is kept with its "=", so that only the same variable matches.
        // "VPC_CLOCK_RATE=120" gives "VPC_CLOCK_RATE=", which leaves "VPC_CLOCK=12:00:00" in
        // place, and "VPC_CLOCK=" would not match the rate either.
        std::string name = e.substr(0, e.find('=') + 1);
        // The old entry has to go and not merely be followed by the new one: with a name twice in
        // the environment, getenv commonly returns the first.
        std::erase_if(envs, [&](const std::string& o) { return o.rfind(name, 0) == 0; });
        envs.push_back(e);
      }
      // Pointers into the strings are taken only now that the list is complete. A later push_back
      // could move the strings and leave the pointers dangling.
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
      std::string nodeArg = node;
      char* argv[] = {door.data(), nodeArg.data(), nullptr};
      // Groups first, then the group ID, and the user last: once the user is no longer root, the
      // other two calls would be refused. A runAsUid of 0 means no change of user at all.
      if (runAsUid &&
          (setgroups(0, nullptr) != 0 || setgid(runAsGid) != 0 || setuid(runAsUid) != 0))
        _exit(126);
      // The gate is the last stop before exec, so when the byte comes all the set-up is done and
      // doors sharing a gate start close together. Each child takes exactly one byte.
      char go;
      if (gate >= 0 && read(gate, &go, 1) != 1) _exit(125);
      // Returns only when it fails. On success the door keeps the forked child's PID, so the value
      // from Spawn() is also the PID that the tool lists.
      execve(door.c_str(), argv, envp.data());
      _exit(127);
    }
    return child;
  }

  // The door behind a listening COM1, dialled; back once the report is on the caller's
  // screen, unless the door is not expected to get that far.
  void StartAndDial(const std::vector<std::string>& extra = {}, bool waitForReport = true) {
    Start(extra);
    // The port is known only to the door until it has written this file, so the wait also serves
    // to tell that it got as far as listening.
    std::string port = WaitForLine(dir / "port");
    ASSERT_FALSE(port.empty()) << "the door published no port";
    std::string error;
    ASSERT_TRUE(caller.Connect("127.0.0.1:" + port, false, &error)) << error;
    if (!waitForReport) return;
    // From here on the door sits in its key wait, and the tests may send keys without a further
    // wait.
    ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 20)) << caller.Screen().Text();
  }

  // Runs the tool through the shell and returns when it has ended. env goes between the folder
  // setting and the tool, so it can be a second assignment, where the later VPC_MONITOR wins, or a
  // command such as setpriv that runs the tool as someone else with the same environment.
  ToolResult Velkan(const std::string& args, const std::string& env = "") {
    std::string cmd = "VPC_MONITOR=" + testsupport::ShellQuote(monitor.string()) + " " + env + " " +
                      VELKAN_BINARY_DIR + "/velkan " + args + " 2>&1";
    ToolResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose gives a wait status and not an exit code, so exit 1 arrives as 256 and has to be
    // unpacked.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // Polls `velkan screen 1` until its text holds what is looked for.
  std::string ScreenShows(const std::string& text, double seconds = 10) {
    // The deadline is on the steady clock, so a change of the system time cannot shorten or
    // stretch the wait.
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::string last;
    while (Clock::now() < deadline) {
      last = Velkan("screen 1").out;
      if (last.find(text) != std::string::npos) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last screen is returned even on a time-out, marked at the front, so a failing test
    // prints what was there. A caller has to search the result for its text, since the result is
    // not empty on failure.
    return "(not shown) " + last;
  }

  // Gives the door's exit code, -1 if a signal ended it, or -2 if it still runs at the deadline.
  // In the last case pid is kept, so TearDown() ends the door.
  int Wait(double seconds = 20) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        // The door is reaped and its PID may be given to another process, so it must not be killed
        // at the tear-down.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // The caller's side is polled in the same loop, because tests look at what the caller
      // received after the door has ended.
      caller.Poll(10);
    }
    return -2;
  }

  // The minutes in the drop file, or -1 if the file is missing or too short. Bytes 3Dh 00h give
  // 61, and 2Ch 01h give 44 + 256 = 300. The casts to uint8_t keep a byte of 80h or more from
  // turning negative.
  int TimeLeftWrittenBack() {
    std::string rec = ReadAll(dir / "PCEDOOR.DA1");
    if (rec.size() < kTimeLeftOffset + 2) return -1;
    return uint8_t(rec[kTimeLeftOffset]) | uint8_t(rec[kTimeLeftOffset + 1]) << 8;
  }

  fs::path dir, monitor;
  // The door that Wait() and TearDown() act on; -1 when there is none. Doors started with Spawn()
  // alone are not tracked here, and their test must end them.
  pid_t pid = -1;
  host::Caller caller;
};

TEST_F(Monitor, ListsTheNodeWithItsCaller) {
  StartAndDial();
  ToolResult ls = Velkan("ls");
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("node1"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("DEMO CALLER"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("Kiel, Germany"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("tcp 127.0.0.1:"), std::string::npos) << ls.out;
  // The clock is held within the minute by the VPC_CLOCK setting in Spawn(), so the sample's 60
  // minutes are still 60 here.
  EXPECT_NE(ls.out.find(" 60 "), std::string::npos) << "the minutes left\n" << ls.out;
  EXPECT_NE(ls.out.find("key wait"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(std::to_string(pid)), std::string::npos) << ls.out;
  // `velkan` alone lists too.
  EXPECT_EQ(Velkan("").out, ls.out);

  ToolResult json = Velkan("ls --json");
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"caller\": \"DEMO CALLER\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"minutes\": 60,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"pid\": " + std::to_string(pid) + ","), std::string::npos) << json.out;
  // The JSON form is an array even for a single node.
  EXPECT_EQ(json.out.front(), '[');
}

TEST_F(Monitor, ScreenShowsTheReportAndTheBar) {
  StartAndDial();
  std::string text = ScreenShows(kPressAnyKey);
  EXPECT_NE(text.find(kPage9), std::string::npos) << text;
  // The rows as text: the bar's first line on the first row.
  EXPECT_EQ(text.substr(0, text.find('\n')).find("Tarnelix"), 13u) << text;

  ToolResult dump = Velkan("screen 1 --dump");
  ASSERT_EQ(dump.status, 0);
  // 25 rows, "--", 25 rows of attributes: the bar in black on light grey (70h).
  size_t cut = dump.out.find("\n--\n");
  ASSERT_NE(cut, std::string::npos) << dump.out;
  std::string attrs = dump.out.substr(cut + 4);
  // Each cell is two hex digits, so the first two are the top left cell, and the 160 shown on a
  // failure are one row of 80.
  EXPECT_EQ(attrs.substr(0, 2), "70") << attrs.substr(0, 160);
  EXPECT_EQ(std::count(attrs.begin(), attrs.end(), '\n'), 25);

  ToolResult coloured = Velkan("screen 1 -e");
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.out.find("Tarnelix"), std::string::npos);
}

TEST_F(Monitor, KeysChangeThePageAndEndTheCallWithAMinuteMore) {
  StartAndDial();
  // The page change is checked before the keys that end the call, while there is still a screen to
  // read.
  ToolResult f2 = Velkan("key 1 F2");
  ASSERT_EQ(f2.status, 0) << f2.out;
  std::string page2 = ScreenShows("LvL [");
  EXPECT_NE(page2.find(" Min [ 60]"), std::string::npos) << page2;
  EXPECT_EQ(page2.find(kPage9), std::string::npos) << page2;

  // Both keys go in one command and their order counts: Shift+Up adds a minute, then Alt+H hangs
  // up. That makes the 60 minutes seen above the 61 in the drop file below.
  ToolResult keys = Velkan("key 1 S-Up M-h");
  EXPECT_EQ(keys.status, 0) << keys.out;
  EXPECT_EQ(Wait(), 0);
  // Read only after Wait(), when the door has ended and written its minutes back.
  EXPECT_EQ(TimeLeftWrittenBack(), 61);
  std::string log = ReadAll(dir / "node.log");
  EXPECT_NE(log.find("end: ErrorLevel 0 (the sysop's hang-up, Alt+H)"), std::string::npos) << log;
  EXPECT_NE(log.find("monitor: "), std::string::npos) << log;
  // The socket is gone with the door.
  EXPECT_FALSE(fs::exists(monitor / "node1"));
}

TEST_F(Monitor, ThrowOutEndsWithOneAndTheCallerSeesTheCountdown) {
  StartAndDial();
  ASSERT_EQ(Velkan("key 1 M-q").status, 0);
  // The door's ErrorLevel is its exit code: 1 for a throw-out, where the hang-up gives 0.
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(caller.Received().find("5 4 3 2 1 Poff!"), std::string::npos) << caller.Received();
  std::string log = ReadAll(dir / "node.log");
  EXPECT_NE(log.find("end: ErrorLevel 1 (the sysop's throw-out, Alt+Q)"), std::string::npos) << log;
}

TEST_F(Monitor, LiteralTextAndUnknownKeys) {
  StartAndDial();
  // The good key stands before the bad one. Were names sent as they are read, F2 would have
  // changed the page before the command failed.
  ToolResult bad = Velkan("key 1 F2 NoSuchKey");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("unknown key \"NoSuchKey\""), std::string::npos) << bad.out;
  // Nothing of a refused command reaches the node: still page 9.
  EXPECT_NE(Velkan("screen 1").out.find(kPage9), std::string::npos);
  // At the key wait any key ends the report, so a plain "x" that arrives makes the door exit with
  // 0.
  EXPECT_EQ(Velkan("key 1 -l x").status, 0);
  EXPECT_EQ(Wait(), 0) << "the literal key ended the report";
  ToolResult gone = Velkan("screen 1");
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("node 1 is not running"), std::string::npos) << gone.out;
}

TEST_F(Monitor, OffPublishesNothing) {
  // Takes the place of the folder that Spawn() sets, so nothing may create it.
  StartAndDial({"VPC_MONITOR=off"});
  EXPECT_FALSE(fs::exists(monitor));
  // The tool needs the setting too: the assignment given here follows the folder's on the command
  // line and wins.
  ToolResult ls = Velkan("ls", "VPC_MONITOR=off");
  EXPECT_EQ(ls.status, 1);
  EXPECT_NE(ls.out.find("off"), std::string::npos) << ls.out;
}

TEST_F(Monitor, AKilledDoorLeavesAStaleSocketThatTheListCleans) {
  StartAndDial();
  ASSERT_TRUE(fs::exists(monitor / "node1"));
  // SIGKILL cannot be caught, so the door has no chance to remove its socket. That is the way to
  // get a stale one.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Reaped here and not by Wait(), so the PID has to be forgotten by hand.
  pid = -1;
  ASSERT_TRUE(fs::exists(monitor / "node1"));
  ToolResult ls = Velkan("ls");
  EXPECT_EQ(ls.status, 0);
  EXPECT_NE(ls.out.find("No node is running"), std::string::npos) << ls.out;
  // The file was still there just before the list ran, so it is `velkan ls` that removed it.
  EXPECT_FALSE(fs::exists(monitor / "node1"));
}

TEST_F(Monitor, ADoorEndedByAFatalSignalTakesItsSocketWithIt) {
  StartAndDial();
  ASSERT_TRUE(fs::exists(monitor / "node1"));
  // Unlike SIGKILL, SIGQUIT can be handled, which gives the door the moment it needs to remove the
  // socket. How it exits does not matter here, so the result of Wait() is not looked at.
  kill(pid, SIGQUIT);
  Wait();
  EXPECT_FALSE(fs::exists(monitor / "node1"));
}

TEST_F(Monitor, ASecondDoorOnTheNodePublishesUnderItsPid) {
  fs::create_directories(monitor);
  // Rights for the owner alone, as the folder is made here before the door gets to it.
  fs::permissions(monitor, fs::perms::owner_all);
  // A live listener on node1 that is not a door.
  int live = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (monitor / "node1").c_str());
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is what sets this apart from a stale file: a connect succeeds, though nothing ever
  // accepts it. A socket that was only bound would refuse.
  ASSERT_EQ(listen(live, 4), 0);
  StartAndDial();
  fs::path own = monitor / ("node1-" + std::to_string(pid));
  EXPECT_TRUE(fs::exists(own));
  std::string log = ReadAll(dir / "node.log");
  EXPECT_NE(log.find("belongs to another door on this node"), std::string::npos) << log;
  // The tool takes a socket's full name as well as a node number, which is the way to reach a door
  // that did not get the plain name.
  EXPECT_NE(Velkan("screen node1-" + std::to_string(pid)).out.find(kPressAnyKey),
            std::string::npos);
  close(live);
}

TEST_F(Monitor, AClientSendingGarbageIsDroppedAndTheDoorGoesOn) {
  StartAndDial();
  int fd = ConnectToSocket(monitor / "node1");
  ASSERT_GE(fd, 0);
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  // The size less one leaves out the closing NUL. MSG_NOSIGNAL turns a write to a closed
  // connection into an error, where SIGPIPE would end the whole test program.
  ASSERT_GT(send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), 0);
  // Bounds the wait below. A door that keeps the connection open makes recv fail with -1 after
  // five seconds, and the check for 0 tells that from a real close.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n;
  // Reads past anything the door may send first, until the close or the time-out.
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the door closes the connection";
  close(fd);
  EXPECT_NE(Velkan("screen 1").out.find(kPressAnyKey), std::string::npos);
}

// A client that only watches may send keys: they do nothing.
TEST_F(Monitor, AWatchersKeysDoNothing) {
  StartAndDial();
  int fd = ConnectToSocket(monitor / "node1");
  ASSERT_GE(fd, 0);
  // hello: version 1, watch; then F2 as a BIOS key (scan 3Ch).
  const char hello[] = {0x01, 0, 6, 0, 1, 1, 0, 0, 0, 0};
  // Same framing: type 2 with three bytes of content, the scan code in the middle.
  const char f2[] = {0x02, 0, 3, 0, 0, 0x3C, 0};
  ASSERT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
  ASSERT_EQ(send(fd, f2, sizeof f2, MSG_NOSIGNAL), ssize_t(sizeof f2));
  // There is no event to wait for when nothing should happen, so the door gets a fixed time in
  // which a wrongly accepted key would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text = Velkan("screen 1").out;
  EXPECT_NE(text.find(kPage9), std::string::npos) << text;
  // The mark of page 2, which F2 opens for a client that has the keys.
  EXPECT_EQ(text.find("LvL ["), std::string::npos) << text;
  close(fd);
}

// A full disk under the log: said once on standard error, and the call goes on.
TEST_F(Monitor, ALogThatFailsWhileRunningSaysSoOnce) {
  // /dev/full opens like any file but fails each write with "no space left", so the log breaks
  // while the door runs and not at its start.
  StartAndDial({"VPC_LOG=/dev/full"});
  ASSERT_EQ(Velkan("key 1 x").status, 0);
  EXPECT_EQ(Wait(), 0);
  std::string out = ReadAll(dir / "stdout");
  const std::string told = "the node log cannot be written";
  size_t at = out.find(told);
  EXPECT_NE(at, std::string::npos) << out;
  // The search goes on one character after the first match, so a second message anywhere later is
  // found.
  EXPECT_EQ(out.find(told, at + 1), std::string::npos) << out;
}

// Another user (nobody): the folder keeps them out, and the door itself turns them away
// even where a careless folder and socket would let them connect.
TEST_F(Monitor, AnotherUserCanNeitherListNorAttach) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  StartAndDial();
  for (const char* cmd : {"ls", "screen 1", "key 1 F2"}) {
    // Run through setpriv, the tool has neither the user nor the group of the folder, which
    // mkdtemp made for its owner alone.
    ToolResult r = Velkan(cmd, "setpriv --reuid=nobody --regid=nogroup --clear-groups");
    EXPECT_EQ(r.status, 1) << cmd << ": " << r.out;
    EXPECT_EQ(r.out.find("DEMO CALLER"), std::string::npos) << r.out;
  }
  // Search right for everyone on both folders, since a path needs it at each level, and write
  // right on the socket, which Linux asks for on connect. After this the file system no longer
  // stops the other user.
  chmod(dir.c_str(), 0711);
  chmod(monitor.c_str(), 0711);
  chmod((monitor / "node1").c_str(), 0666);
  // A child does this part, because giving up root cannot be undone in the test process. Its exit
  // codes name the step: 2 for the change of user, 3 for the connect, 4 for a door that answered
  // or stayed silent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = ConnectToSocket(monitor / "node1");
    if (fd < 0) _exit(3);
    // The byte after the version is 2, where the watching clients of the other tests send 1.
    const char hello[] = {0x01, 0, 6, 0, 1, 2, 0, 0, 0, 0};
    send(fd, hello, sizeof hello, MSG_NOSIGNAL);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    // Closed without a word (a reset, as the hello is left unread): no welcome, no screen.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // End of file or a reset both count as turned away. A time-out also gives a negative result,
    // but with another errno, and so ends as 4.
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = ReadAll(dir / "node.log");
  EXPECT_NE(log.find("monitor: nobody refused (not allowed)"), std::string::npos) << log;
  EXPECT_EQ(log.find("monitor: nobody attached"), std::string::npos) << log;
}

TEST_F(Monitor, AGroupSharedFolderGivesTheGroupItsSockets) {
  fs::create_directory(monitor);
  // Set with chmod, because the umask would take rights away from a mode given at creation. The
  // leading 2 makes new files in the folder take its group.
  chmod(monitor.c_str(), 02770);
  StartAndDial();
  struct stat st;
  ASSERT_EQ(stat((monitor / "node1").c_str(), &st), 0);
  // Read and write for owner and group, nothing for others: the socket follows the folder's
  // sharing.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_NE(Velkan("ls").out.find("DEMO CALLER"), std::string::npos);
}

// Moves on by one character after each match, so overlapping ones count too: "aa" is in "aaa"
// twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The line of text that starts so, or empty.
std::string LineOf(const std::string& text, const std::string& start) {
  // The newline in front ties the match to the start of a line, so the very first line of the text
  // is never found. Of several matches the last is taken. Callers end the name with a blank:
  // "node1 " does not match "node12" or "node1-" with a PID.
  size_t at = text.rfind("\n" + start);
  if (at == std::string::npos) return "";
  // For "H\nnode1 a\n" and "node1 ", at is 1 and the next newline is at 9, so 9 - 1 - 1 = 7
  // characters from position 2: "node1 a". Without a closing newline the length is huge and substr
  // stops at the end of the text.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Doors that wait for their callers are listed as waiting; a dozen started at the same
// moment on one node each publish a socket of their own.
TEST_F(Monitor, TwelveDoorsStartedAtOnceOnANodeAreAllListedWaiting) {
  // These doors are not in pid, so the tear-down does not know them and the loop at the end has to
  // kill and reap each.
  std::vector<pid_t> doors;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  // The children inherit the read end of the pipe and all block on it, so the time that twelve
  // forks take does not spread the starts.
  for (int i = 0; i < 12; ++i) doors.push_back(Spawn({}, "-N1", 0, 0, gate[0]));
  // Twelve bytes for twelve doors, one each. With fewer, some doors would wait at the gate for
  // good.
  ASSERT_EQ(write(gate[1], "gogogogogogo", 12), 12);
  close(gate[0]);
  close(gate[1]);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string json;
  while (Clock::now() < deadline) {
    json = Velkan("ls --json").out;
    // Leaves early when all are there; after the deadline the check below prints the last list.
    if (Count(json, "\"activity\": \"waiting\"") == 12) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Count(json, "\"activity\": \"waiting\""), 12u) << json;
  for (pid_t d : doors)
    EXPECT_NE(json.find("\"pid\": " + std::to_string(d)), std::string::npos) << d;
  for (pid_t d : doors) {
    kill(d, SIGKILL);
    waitpid(d, nullptr, 0);
  }
  std::string log = ReadAll(dir / "node.log");
  // Sharing one node name must not end in a failed bind: each door has to find a free name without
  // complaint.
  EXPECT_EQ(log.find("in use"), std::string::npos) << log;
}

// A stopped door costs the list one short time-out, and is listed, with its PID.
TEST_F(Monitor, AStoppedDoorIsListedAsNotAnswering) {
  // Neither door gets a caller, so both stay in the "waiting" state that the loop looks for. They
  // are ended by hand below, as pid does not hold them.
  pid_t one = Spawn({}, "-N1"), two = Spawn({}, "-N2");
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && Count(Velkan("ls --json").out, "\"activity\": \"waiting\"") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A stopped process keeps its listening socket, and the kernel still completes connections on
  // it. The tool therefore gets through and then hears nothing, which a refused connect would not
  // test.
  kill(one, SIGSTOP);
  auto start = Clock::now();
  ToolResult ls = Velkan("ls");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_LT(took, 1500) << ls.out;
  std::string stopped = LineOf(ls.out, "node1 ");
  // The PID column starts at character 13 of the line. Comparing there, and not anywhere in the
  // line, shows that the columns hold even without an answer.
  EXPECT_EQ(stopped.substr(13, std::to_string(one).size()), std::to_string(one)) << ls.out;
  EXPECT_NE(stopped.find(" not answering"), std::string::npos) << ls.out;
  EXPECT_NE(LineOf(ls.out, "node2 ").find(std::to_string(two)), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("waiting"), std::string::npos) << ls.out;
  start = Clock::now();
  ToolResult screen = Velkan("screen 1");
  took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(screen.status, 1) << screen.out;
  EXPECT_LT(took, 2500) << screen.out;
  EXPECT_NE(screen.out.find("did not answer"), std::string::npos) << screen.out;
  for (pid_t d : {one, two}) {
    // SIGKILL also ends a stopped process; no SIGCONT is needed first.
    kill(d, SIGKILL);
    waitpid(d, nullptr, 0);
  }
}

TEST_F(Monitor, BeforeAnyDoorMadeTheFolderNoDoorIsRunning) {
  // A folder that does not exist is an ordinary state and not an error, so the status is 0 and the
  // JSON form is an empty array.
  ToolResult ls = Velkan("ls", "VPC_MONITOR=" + (dir / "not-yet").string());
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("No door is running"), std::string::npos) << ls.out;
  EXPECT_EQ(Velkan("ls --json", "VPC_MONITOR=" + (dir / "not-yet").string()).out, "[]\n");
}

// Only clients that said hello count toward the node's limit.
TEST_F(Monitor, ConnectionsThatNeverSayHelloDoNotFillTheNode) {
  StartAndDial();
  std::vector<int> silent;
  // More connections than the sixteen clients that fill a node, but without a hello on any of
  // them.
  for (int i = 0; i < 20; ++i) silent.push_back(ConnectToSocket(monitor / "node1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ToolResult ls = Velkan("ls");
  EXPECT_NE(ls.out.find("DEMO CALLER"), std::string::npos) << ls.out;
  for (int fd : silent) close(fd);
}

// Sixteen sysops that said hello fill the node: the list says so rather than hiding it.
TEST_F(Monitor, SixteenWatchersFillTheNodeAndTheListSaysSo) {
  StartAndDial();
  std::vector<int> watchers;
  const char hello[] = {0x01, 0, 6, 0, 1, 1, 25, 0, 80, 0};
  // Sixteen is exactly the limit, so the tool's own connection is the seventeenth and gets the
  // refusal.
  for (int i = 0; i < 16; ++i) {
    int fd = ConnectToSocket(monitor / "node1");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
    watchers.push_back(fd);
  }
  // The hellos must have been read before the list runs, or the node would not be full yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ToolResult ls = Velkan("ls");
  EXPECT_NE(LineOf(ls.out, "node1 ").find("not answering: too many clients on this node"),
            std::string::npos)
      << ls.out;
  close(watchers.back());
  // Taken out of the list as well, so the loop at the end does not close the same descriptor
  // number twice.
  watchers.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One watcher less makes room again: the place is freed when a client leaves, not only when the
  // door ends.
  EXPECT_NE(Velkan("ls").out.find("DEMO CALLER"), std::string::npos);
  for (int fd : watchers) close(fd);
}

TEST_F(Monitor, TheBellReachesAWatcher) {
  StartAndDial();
  int fd = ConnectToSocket(monitor / "node1");
  ASSERT_GE(fd, 0);
  const char hello[] = {0x01, 0, 6, 0, 1, 1, 25, 0, 80, 0};
  ASSERT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Velkan("key 1 S-Home").status, 0);
  // A short time-out per read lets the loop come back to its own deadline of five seconds when
  // nothing arrives.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  bool rang = false;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!rang && Clock::now() < deadline) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, size_t(n));
    // A stream socket does not keep message borders, so bytes are collected and whole messages cut
    // off the front. One read can bring several messages or part of one.
    while (in.size() >= 4) {
      // Low byte first: 02h 01h is 2 + 256 = 258 bytes of content, and 262 with the header.
      size_t len = uint8_t(in[2]) | uint8_t(in[3]) << 8;
      // The rest of the message is still to come, so what is there stays in the buffer for the
      // next read.
      if (in.size() < 4 + len) break;
      // Type 84h is the bell. Every message in the buffer is still taken off in turn, as the bell
      // may come behind screen updates.
      rang = rang || uint8_t(in[0]) == 0x84;
      in.erase(0, 4 + len);
    }
  }
  EXPECT_TRUE(rang);
  close(fd);
}

// Two lines a node within 80 columns, with the BBS's node and the door.
TEST_F(Monitor, TheListFitsEightyColumnsWithTheBbsNodeAndTheDoor) {
  // Changed before the door starts, as the door takes the node from the drop file.
  std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                    (dir / "PCEDOOR.DA1").string() + " nodeNumberField=7 >/dev/null";
  ASSERT_EQ(std::system(set.c_str()), 0);
  StartAndDial();
  ToolResult ls = Velkan("ls");
  ASSERT_EQ(ls.status, 0) << ls.out;
  size_t from = 0;
  // from is the start of the current line and nl its end, so the difference is the length without
  // the newline.
  for (size_t nl = ls.out.find('\n'); nl != std::string::npos; nl = ls.out.find('\n', from)) {
    EXPECT_LE(nl - from, 80u) << ls.out.substr(from, nl - from);
    from = nl + 1;
  }
  // The BBS's node 7 is a column of its own: the socket is still named node1, after the -N1
  // switch.
  EXPECT_NE(LineOf(ls.out, "node1 ").find(" 7    tarnelix     DEMO CALLER          Kiel, Germany"),
            std::string::npos)
      << ls.out;
  EXPECT_NE(ls.out.find("  tcp 127.0.0.1:"), std::string::npos) << ls.out;
}

// Beyond ten nodes the node switch cannot name the node: the drop file's does.
TEST_F(Monitor, ABoardBeyondTenNodesNamesTheSocketAfterTheBbsNode) {
  std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                    (dir / "PCEDOOR.DA1").string() + " nodeNumberField=12 >/dev/null";
  ASSERT_EQ(std::system(set.c_str()), 0);
  StartAndDial();
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // The socket can first appear under another name and be renamed, so the test polls for the final
  // one. That node1 is gone is checked only after this.
  while (!fs::exists(monitor / "node12") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(monitor / "node12"));
  EXPECT_FALSE(fs::exists(monitor / "node1"));
  EXPECT_NE(Velkan("screen 12").out.find(kPressAnyKey), std::string::npos);
  ASSERT_EQ(Velkan("key 12 M-h").status, 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_FALSE(fs::exists(monitor / "node12")) << "the renamed socket goes with the door";
}

// `velkan key` from a script is one line in the log for its user, not two a call.
TEST_F(Monitor, KeysFromTheToolAreLoggedOnce) {
  StartAndDial();
  // Each round is a new run of the tool with a connection of its own, so the single log line below
  // cannot come from one long connection.
  for (const char* k : {"F2", "F3", "F1"}) ASSERT_EQ(Velkan(std::string("key 1 ") + k).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string log = ReadAll(dir / "node.log");
  EXPECT_EQ(Count(log, " sends keys"), 1u) << log;
  EXPECT_EQ(Count(log, " attached"), 0u) << log;
  EXPECT_EQ(Count(log, " left"), 0u) << log;
}

// Users and a group of the test's own, gone with it.
struct TestUsers {
  std::string group, door, member, stranger;
  // Tells the destructor whether there is anything to remove.
  bool made = false;
  bool Make() {
    // At most five digits of the PID keep the names short: 1234567 gives 34567 and the group
    // "vksys34567".
    std::string tag = std::to_string(getpid() % 100000);
    group = "vksys" + tag;
    door = "vkbbs" + tag;
    member = "vkmem" + tag;
    stranger = "vkstr" + tag;
    // Set before the first command, so accounts made before a later step fails are removed as
    // well.
    made = true;
    // The group must exist before the users that refer to it. The door's user has it as main
    // group, the member only as an additional one, and the stranger not at all; -N keeps useradd
    // from making a group per user.
    return Run("groupadd " + group) && Run("useradd -M -N -g " + group + " " + door) &&
           Run("useradd -M -N -g nogroup -G " + group + " " + member) &&
           Run("useradd -M -N -g nogroup " + stranger);
  }
  ~TestUsers() {
    if (!made) return;
    // Users before the group: groupdel refuses a group that is still some user's main group.
    for (const std::string& u : {door, member, stranger}) Run("userdel " + u + " 2>/dev/null");
    Run("groupdel " + group + " 2>/dev/null");
  }
  static bool Run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null").c_str()) == 0;
  }
  static uid_t Uid(const std::string& name) {
    // 0 stands for "not found". The test has to rule it out before it calls Spawn(), where 0 would
    // mean to stay root.
    passwd* p = getpwnam(name.c_str());
    return p ? p->pw_uid : 0;
  }
  static gid_t Gid(const std::string& name) {
    // The word struct is needed, because the member named group hides the type of that name here.
    struct group* g = getgrnam(name.c_str());
    return g ? g->gr_gid : 0;
  }
  // The prefix that runs a command as the user, with the groups the system gives them.
  static std::string As(const std::string& user) {
    // --init-groups loads the additional groups from the system's database, which is how the
    // member gets the sysops' group. Call it only after Make() has succeeded, since the account is
    // looked up without a check.
    return "setpriv --reuid=" + user +
           " --regid=" + std::to_string(getpwnam(user.c_str())->pw_gid) + " --init-groups";
  }
};

// The sample's group-shared folder, made by the door's user for the sysops' group: a
// member lists and types, a stranger is refused by the tool and by the door (and many
// refusals make one log line).
TEST_F(Monitor, AGroupSharedFolderOfTheDoorsUserServesItsMembersOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the users (CI runs as root)";
  TestUsers users;
  ASSERT_TRUE(users.Make());
  uid_t door = TestUsers::Uid(users.door);
  gid_t group = TestUsers::Gid(users.group);
  ASSERT_NE(door, 0u);
  fs::create_directory(monitor);
  ASSERT_EQ(chown(monitor.c_str(), door, group), 0);
  ASSERT_EQ(chmod(monitor.c_str(), 02770), 0);
  // The door runs as this user and writes to the board, so all of it changes hands. lchown changes
  // a link itself and not its target. The iterator leaves out the top folder, which is done after
  // the loop.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(lchown(e.path().c_str(), door, group), 0) << e.path();
  ASSERT_EQ(chown(dir.c_str(), door, group), 0);
  // Lets the member and the stranger pass through to the monitor folder without being able to list
  // the board.
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  // Spawn() is called directly, as Start() has no way to name a user. The dialling that
  // StartAndDial() would do follows by hand, and pid is set so that the tear-down ends this door.
  pid = Spawn({}, "-N1", door, group);
  std::string port = WaitForLine(dir / "port");
  ASSERT_FALSE(port.empty()) << ReadAll(dir / "stdout");
  std::string error;
  ASSERT_TRUE(caller.Connect("127.0.0.1:" + port, false, &error)) << error;
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 20)) << caller.Screen().Text();

  ToolResult ls = Velkan("ls", TestUsers::As(users.member));
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("DEMO CALLER"), std::string::npos) << ls.out;
  ToolResult f2 = Velkan("key 1 F2", TestUsers::As(users.member));
  EXPECT_EQ(f2.status, 0) << f2.out;
  EXPECT_NE(ScreenShows("LvL [").find("LvL ["), std::string::npos);

  for (const char* cmd : {"ls", "screen 1", "key 1 F3"}) {
    ToolResult r = Velkan(cmd, TestUsers::As(users.stranger));
    EXPECT_EQ(r.status, 1) << cmd << ": " << r.out;
    EXPECT_NE(r.out.find("belongs to another user"), std::string::npos) << cmd << ": " << r.out;
  }
  // Past the tool, at the door itself: each closed on, and one line in the log.
  ASSERT_EQ(chmod(monitor.c_str(), 02771), 0);
  ASSERT_EQ(chmod((monitor / "node1").c_str(), 0666), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Drops root's additional groups too, while the process still may; a leftover group could
    // otherwise let the stranger in.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
        setuid(TestUsers::Uid(users.stranger)) != 0)
      _exit(2);
    // Fifty refusals in a row, against which the single log line is counted below. No hello is
    // sent, so the door has to judge by the user of the connection alone.
    for (int i = 0; i < 50; ++i) {
      int fd = ConnectToSocket(monitor / "node1");
      if (fd < 0) _exit(3);
      char b;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (recv(fd, &b, 1, 0) > 0) _exit(4);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = ReadAll(dir / "node.log");
  EXPECT_EQ(Count(log, users.stranger + " refused"), 1u) << log;
  EXPECT_NE(log.find(users.member + " sends keys"), std::string::npos) << log;
}

TEST_F(Monitor, ABadFolderSettingStopsTheDoorAtStart) {
  // Start() and not StartAndDial(), since this door ends before it has a port to dial.
  Start({"VPC_MONITOR=relative/folder"});
  EXPECT_EQ(Wait(), 255);
  std::string out = ReadAll(dir / "stdout");
  EXPECT_NE(out.find("VPC_MONITOR"), std::string::npos) << out;
}

}  // namespace

namespace {

// `velkan attach` and `velkan watch` in real terminals beside the headless door.
class MonitorAttach : public Monitor {
 protected:
  void SetUp() override {
    // Comes before the board is made, so a skipped test leaves no folder behind.
    if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
    Monitor::SetUp();
  }
  std::string Tool(const std::string& args) {
    // A terminal session gives no exit status, so the shell prints it on the screen for the test
    // to read. The sleep keeps the terminal open after the tool has ended, or its last screen
    // could not be captured.
    return "VPC_MONITOR=" + testsupport::ShellQuote(monitor.string()) + " " + VELKAN_BINARY_DIR +
           "/velkan " + args + "; echo \"velkan ended with $?\"; sleep 60";
  }
};

TEST_F(MonitorAttach, TheSysopSeesTheConsoleChatsAndDetaches) {
  StartAndDial();
  testsupport::TmuxSession sysop, watcher;
  ASSERT_TRUE(sysop.Start(Tool("attach 1")));
  ASSERT_TRUE(sysop.WaitFor(kPressAnyKey)) << sysop.Capture();
  EXPECT_TRUE(sysop.WaitFor("Attached to node 1. Ctrl+] detaches.")) << sysop.Capture();
  EXPECT_NE(sysop.Capture().find(kPage9), std::string::npos);
  ASSERT_TRUE(watcher.Start(Tool("watch 1")));
  ASSERT_TRUE(watcher.WaitFor("Watching node 1, read-only. Ctrl+] detaches.")) << watcher.Capture();

  sysop.SendKeys({"F1"});
  EXPECT_TRUE(sysop.WaitFor(" User [DEMO CALLER")) << sysop.Capture();
  EXPECT_TRUE(watcher.WaitFor(" User [DEMO CALLER")) << watcher.Capture();
  // The watcher's keys do nothing: F2 would show page 2.
  watcher.SendKeys({"F2"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(ReadAll(dir / "node.log").find("monitor: "), std::string::npos);
  // Looked for on the sysop's screen, because that shows what the door did and not merely what the
  // watcher's terminal drew.
  EXPECT_EQ(sysop.Capture().find("LvL ["), std::string::npos) << sysop.Capture();

  // The chat, both ways.
  sysop.SendKeys({"M-c"});
  ASSERT_TRUE(caller.WaitForText("chat", 10)) << caller.Screen().Text();
  sysop.SendText("hello");
  EXPECT_TRUE(caller.WaitForText("hello", 10)) << caller.Screen().Text();
  // Letters that come at once, as a paste: all of them.
  sysop.SendText("\xc3\xb6\xc3\x89\xc3\xb1");
  // The bytes are UTF-8 for three accented letters. They follow the "hello" already on the line,
  // so the check for the joined text also shows that nothing came between or got lost.
  EXPECT_TRUE(caller.WaitForText("hello\xc3\xb6\xc3\x89\xc3\xb1", 10)) << caller.Screen().Text();
  caller.Send("howdy");
  EXPECT_TRUE(sysop.WaitFor("howdy")) << sysop.Capture();
  EXPECT_TRUE(watcher.WaitFor("howdy")) << watcher.Capture();
  sysop.SendKeys({"Escape"});
  EXPECT_TRUE(sysop.WaitFor("left the chat")) << sysop.Capture();

  // Detached, the door goes on.
  sysop.SendKeys({"C-]"});
  // Detaching ends the tool with 0 and leaves the call alone, which the list right after it
  // confirms.
  EXPECT_TRUE(sysop.WaitFor("Detached from node 1; the door goes on.")) << sysop.Capture();
  EXPECT_TRUE(sysop.WaitFor("velkan ended with 0")) << sysop.Capture();
  EXPECT_NE(Velkan("ls").out.find("DEMO CALLER"), std::string::npos);

  // The door's end reaches the watcher: its last screen, then the end line.
  ASSERT_EQ(Velkan("key 1 M-h").status, 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_TRUE(watcher.WaitFor("node 1 ended: ErrorLevel 0 (the sysop's hang-up, Alt+H)"))
      << watcher.Capture();
  EXPECT_TRUE(watcher.WaitFor("velkan ended with 0")) << watcher.Capture();
  // The tool leaves the last screen standing when the door ends, with the page that F1 opened
  // still on it.
  EXPECT_NE(watcher.Capture().find(" User [DEMO CALLER"), std::string::npos) << watcher.Capture();
}

TEST_F(MonitorAttach, OneClientHasTheKeysUntilAnotherTakesThemOver) {
  StartAndDial();
  testsupport::TmuxSession first, second, third;
  ASSERT_TRUE(first.Start(Tool("attach 1")));
  ASSERT_TRUE(first.WaitFor("Attached to node 1.")) << first.Capture();
  // The first client holds the keys, so this plain attach succeeds only as a reader.
  ASSERT_TRUE(second.Start(Tool("attach 1")));
  // Why, and how to detach, both on the 80 columns of the notice row.
  ASSERT_TRUE(second.WaitFor("has the keys (attach -f takes them over). Ctrl+] detaches."))
      << second.Capture();
  EXPECT_NE(second.Capture().find("read-only: "), std::string::npos) << second.Capture();
  second.SendKeys({"F2"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Checked on the first client's screen, which follows the door: a key that got through would
  // have opened page 2 there.
  EXPECT_EQ(first.Capture().find("LvL ["), std::string::npos) << "a read-only client typed";

  ASSERT_TRUE(third.Start(Tool("attach -f 1")));
  ASSERT_TRUE(third.WaitFor("Attached to node 1.")) << third.Capture();
  EXPECT_TRUE(first.WaitFor("took the keys over")) << first.Capture();
  third.SendKeys({"F2"});
  // The former holder stays connected and still sees the screen change, now through the new
  // holder's key.
  EXPECT_TRUE(first.WaitFor("LvL [")) << first.Capture();
  first.SendKeys({"F3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The mark of the page that F3 opens.
  EXPECT_EQ(third.Capture().find("UL Week"), std::string::npos) << "the old holder still typed";
}

TEST_F(MonitorAttach, AltJRelaysTheShellToTheAttachedSysop) {
  // A plain /bin/sh, so the test does not depend on the login shell of whoever runs it.
  StartAndDial({"SHELL=/bin/sh"});
  testsupport::TmuxSession sysop;
  ASSERT_TRUE(sysop.Start(Tool("attach 1")));
  ASSERT_TRUE(sysop.WaitFor("Attached to node 1.")) << sysop.Capture();
  sysop.SendKeys({"M-j"});
  ASSERT_TRUE(sysop.WaitFor("Type \"EXIT\" to return to Velkan")) << sysop.Capture();
  EXPECT_TRUE(caller.WaitForText("SysOp has left the building...", 10)) << caller.Screen().Text();
  // The sum is there for the shell to work out. The typed line itself holds "relayed-$((6*7))", so
  // "relayed-42" can come only from a shell that ran it, not from the echo of the keys.
  sysop.SendText("echo relayed-$((6*7))");
  sysop.SendKeys({"Enter"});
  EXPECT_TRUE(sysop.WaitFor("relayed-42")) << sysop.Capture();
  sysop.SendText("exit");
  sysop.SendKeys({"Enter"});
  EXPECT_TRUE(caller.WaitForText("Thnx for waiting.", 10)) << caller.Screen().Text();
  // With the shell gone the report is back on the screen, and the door waits for a key again.
  EXPECT_TRUE(sysop.WaitFor(kPressAnyKey)) << sysop.Capture();
  std::string log = ReadAll(dir / "node.log");
  EXPECT_NE(log.find("the sysop's shell starts"), std::string::npos) << log;
  EXPECT_NE(log.find("the sysop's shell ended"), std::string::npos) << log;
  // The door goes on as before.
  sysop.SendKeys({"F2"});
  EXPECT_TRUE(sysop.WaitFor("LvL [")) << sysop.Capture();
}

// The shell outlives its sysop's connection (an ssh drop): the next attach, or one that
// takes the keys over, gets it back with what it showed, on its own terminal's TERM and
// size; keys sent to the door meanwhile do not end the call after it.
TEST_F(MonitorAttach, ARelayedShellOutlivesItsClient) {
  // The door itself runs with TERM=dumb, a value that the shell must not show if it takes TERM
  // from the sysop's terminal.
  StartAndDial({"SHELL=/bin/sh", "TERM=dumb"});
  testsupport::TmuxSession first, second, third;
  ASSERT_TRUE(first.Start(Tool("attach 1")));
  ASSERT_TRUE(first.WaitFor("Attached to node 1.")) << first.Capture();
  first.SendKeys({"M-j"});
  ASSERT_TRUE(first.WaitFor("Type \"EXIT\" to return to Velkan")) << first.Capture();
  first.SendText("echo \"term=[$TERM]\" relayed-$((6*7)); stty size");
  first.SendKeys({"Enter"});
  ASSERT_TRUE(first.WaitFor("relayed-42")) << first.Capture();
  // stty prints rows before columns, so this is the 80 by 25 terminal of the first client.
  EXPECT_TRUE(first.WaitFor("25 80")) << first.Capture();
  std::string shown = first.Capture();
  EXPECT_EQ(shown.find("term=[dumb]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("term=[]"), std::string::npos) << shown;
  // Ends the session without Ctrl+], so the door sees a lost connection and not a detach.
  first.Kill();

  // Keys for the door while no one has the shell: more than the keyboard takes at once.
  ASSERT_EQ(Velkan("key 1 -l xyz").status, 0);
  // Width and height in that order, so stty answers "30 100" below: the shell has taken the size
  // of the new client.
  ASSERT_TRUE(second.Start(Tool("attach 1"), 100, 30));
  EXPECT_TRUE(second.WaitFor("relayed-42")) << "the shell's screen came back\n" << second.Capture();
  second.SendText("stty size; echo again-$((7*6))");
  second.SendKeys({"Enter"});
  EXPECT_TRUE(second.WaitFor("again-42")) << second.Capture();
  EXPECT_TRUE(second.WaitFor("30 100")) << second.Capture();
  // A change of size while attached must reach the shell as well, giving "28 90".
  second.Resize(90, 28);
  second.SendText("stty size");
  second.SendKeys({"Enter"});
  EXPECT_TRUE(second.WaitFor("28 90")) << second.Capture();

  // Ctrl+] is the tool's in the shell too; the shell goes on.
  second.SendKeys({"C-]"});
  EXPECT_TRUE(second.WaitFor("Detached from node 1; the door and its shell go on."))
      << second.Capture();
  ASSERT_TRUE(second.Start(Tool("attach 1")));
  ASSERT_TRUE(second.WaitFor("again-42")) << second.Capture();
  // Taken over while the second client is still in the shell, so the shell changes hands without a
  // break in between.
  ASSERT_TRUE(third.Start(Tool("attach -f 1")));
  ASSERT_TRUE(third.WaitFor("again-42")) << third.Capture();
  EXPECT_TRUE(second.WaitFor("took the keys over")) << second.Capture();
  third.SendText("echo third-$((2*21))");
  third.SendKeys({"Enter"});
  EXPECT_TRUE(third.WaitFor("third-42")) << third.Capture();
  third.SendText("exit");
  third.SendKeys({"Enter"});
  EXPECT_TRUE(caller.WaitForText("Thnx for waiting.", 10)) << caller.Screen().Text();
  EXPECT_TRUE(third.WaitFor(kPressAnyKey)) << third.Capture();
  // The key sent during the shell was thrown away with the door's type-ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // With WNOHANG, 0 means that the child still runs. Had "xyz" been kept until the shell ended,
  // its first letter would have answered the key wait and ended the door.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "a key left over from the shell ended the call";
  third.SendKeys({"M-h"});
  EXPECT_EQ(Wait(), 0);
  std::string log = ReadAll(dir / "node.log");
  EXPECT_NE(log.find("the sysop's shell ended"), std::string::npos) << log;
}

TEST_F(Monitor, AltJWithNoTerminalAnywhereOnlySaysWhy) {
  StartAndDial();
  // The key comes from a one-shot run of the tool, which offers no terminal to relay a shell to.
  ASSERT_EQ(Velkan("key 1 M-j").status, 0);
  std::string text = ScreenShows("Alt+J: no terminal for a shell here");
  EXPECT_NE(text.find("velkan attach"), std::string::npos) << text;
  caller.Poll(200);
  // The caller must not be told that the sysop has left when no shell came of it. The poll before
  // this gives such a text time to arrive.
  EXPECT_EQ(caller.Received().find("SysOp has left the building"), std::string::npos);
  EXPECT_EQ(ReadAll(dir / "node.log").find("shell starts"), std::string::npos);
}

TEST_F(Monitor, LiteralTextReachesTheCallerWholeInAChat) {
  StartAndDial();
  // Typed at once, taken one at a time: a key wait throws away what was typed ahead.
  const std::string text = "every key of this text, abcdefghijklmnopqrstuvwxyz 0123456789";
  // One command with a named key and then literal text: Alt+C opens the chat and the text follows
  // at once. The single quotes hold because the text contains none.
  ASSERT_EQ(Velkan("key 1 M-c -l '" + text + "'").status, 0);
  EXPECT_TRUE(caller.WaitForText(text, 10)) << caller.Screen().Text();
  // Escape leaves the chat first, so that Alt+H then reaches the door outside it.
  ASSERT_EQ(Velkan("key 1 Escape M-h").status, 0);
  EXPECT_EQ(Wait(), 0);
}

}  // namespace

namespace {

// The node log's end line for each way a call ends that the sysop or the limits choose,
// and the faults: each its own words.
struct EndCase {
  const char* name;
  // Settings handed to Spawn(), where each replaces the default of the same name.
  std::vector<std::string> env;
  std::string records;  // a records-tool assignment for the drop file, or empty
  std::string remove;   // a file of the board taken away first
  // Says how to start: without dialling, dialling and waiting for the report, or dialling only,
  // for a door that fails before it shows the report.
  enum Dial { kNoCaller, kCallerSeesTheReport, kCallerOnly } dial;
  std::string keys;  // `velkan key 1` arguments, or empty
  int code;
  // Each of these must be somewhere in the node log; their order is not checked.
  std::vector<std::string> logged;
  // Text expected in the door's output, or empty for no check.
  std::string stderrText;
};

using testsupport::PrintTo;

// The board and door of Monitor, run once for each EndCase.
class NodeLogEnds : public Monitor, public ::testing::WithParamInterface<EndCase> {};

// Prepares the drop file and the board, starts the door in the way the case asks for, sends its
// keys if it has some, and compares the exit code and the log.
TEST_P(NodeLogEnds, SayWhy) {
  const EndCase& c = GetParam();
  if (!c.records.empty()) {
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() + " " + c.records + " >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
  }
  // After the records tool, which would have no file to edit if the case takes the drop file away.
  if (!c.remove.empty()) fs::remove(dir / c.remove);
  if (c.dial == EndCase::kNoCaller)
    Start(c.env);
  else
    StartAndDial(c.env, c.dial == EndCase::kCallerSeesTheReport);
  if (!c.keys.empty()) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // A case without a caller has not waited for any screen, so the socket may not be there yet,
    // and the tool would report that the node is not running.
    while (!fs::exists(monitor / "node1") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ToolResult k = Velkan("key 1 " + c.keys);
    EXPECT_EQ(k.status, 0) << k.out;
  }
  // Waits longer than the default, as some cases end only when a limit of the door runs out.
  EXPECT_EQ(Wait(30), c.code);
  std::string log = ReadAll(dir / "node.log");
  for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << log;
  std::string out = ReadAll(dir / "stdout");
  if (!c.stderrText.empty()) {
    EXPECT_NE(out.find(c.stderrText), std::string::npos) << out;
  }
}

// The two time cases raise VPC_CLOCK_RATE so that limits counted in minutes fall within the test's
// wait. The missing BBS.DAT ends the door before its report, hence kCallerOnly there, and the
// cases with VPC_COM1=none have no line to dial. An exit code of 0 does not mean a good end: the
// runtime error gives it too, so the log text is what tells the cases apart.
INSTANTIATE_TEST_SUITE_P(
    Ends, NodeLogEnds,
    ::testing::Values(EndCase{"TimeLimit",
                              {"VPC_CLOCK_RATE=120"},
                              "timeLeftMinutes=1",
                              "",
                              EndCase::kCallerSeesTheReport,
                              "",
                              0,
                              {"end: ErrorLevel 0 (time limit)"},
                              ""},
                      EndCase{"Inactivity",
                              {"VPC_CLOCK_RATE=300"},
                              "",
                              "",
                              EndCase::kCallerSeesTheReport,
                              "",
                              0,
                              {"end: ErrorLevel 0 (inactivity)"},
                              ""},
                      EndCase{"LockOut",
                              {},
                              "",
                              "",
                              EndCase::kCallerSeesTheReport,
                              "M-l",
                              0,
                              {"end: ErrorLevel 0 (the sysop's lock-out, Alt+L)"},
                              ""},
                      EndCase{"RuntimeError",
                              {},
                              "",
                              "BBS.DAT",
                              EndCase::kCallerOnly,
                              "",
                              0,
                              {"end: ErrorLevel 0 (runtime error 2, DOS ERROR: File not found at "},
                              "tarnelix: runtime error 2, DOS ERROR: File not found at "},
                      EndCase{"PortWillNotOpen",
                              {"VPC_UART1=absent", "VPC_COM1=none"},
                              "",
                              "",
                              EndCase::kNoCaller,
                              "",
                              202,
                              {"(the port would not open: Failed to open port..."},
                              ""},
                      EndCase{"NoDropFile",
                              {"VPC_COM1=none"},
                              "",
                              "PCEDOOR.DA1",
                              EndCase::kNoCaller,
                              "x",
                              0,
                              {"no drop file at ", "PCEDOOR.DA1 (not found): local run",
                               "end: ErrorLevel 0 (normal end, the caller's key)"},
                              ""}),
    testsupport::CaseName());

}  // namespace
