// The door as a sysop hosts it today: a UTF-8 caller, a caller on a pty who comes
// late, and the node's log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/caller.h"
#include "tests/support/case_names.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tests wait for this prompt as the sign that the report is complete and the door is reading
// keys.
constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";

// Reads in binary, so CR LF pairs and high bytes come back as written. A file that cannot be
// opened gives an empty string, which lets WaitForLine poll for one that does not exist yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for a file to hold a whole line (a published port or pty name).
std::string WaitForLine(const fs::path& p, double seconds = 20) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    std::string s = ReadAll(p);
    // The newline marks the line as complete: a file holding "4012" is read again, and one holding
    // "4012\n" returns "4012". Without this test a half-written port number could be dialled.
    // Callers must check for the empty string that a timeout gives.
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// Gives each test its own board folder and at most one door process, whose id is in pid. Start
// sets pid and Wait clears it once the process is reaped, so a positive pid means that TearDown
// still has a process to end.
class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnelix_hosting_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + dir.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Edits the board just made, so it has to come after the script: the door is set up for a
    // remote caller on COM1, the port that the VPC_COM1 settings below attach to a socket or a
    // pty.
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() +
                      " localLogon=no comPortNumber=1 commDriverType=0 >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
  }
  void TearDown() override {
    // With pid at -1 the calls below would signal process 1 and then everything this user may
    // signal, so they must not run without a live child.
    if (pid > 0) {
      kill(-pid, SIGKILL);  // the door and whatever it started
      // Repeats the kill for the process alone, because the group does not exist until the child
      // has reached its setpgid call.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Forks the door with its output in dir/stdout. The child leaves through execve or _exit, so it
  // cannot return into the test runner; its codes 126 (no folder) and 127 (no program) reach the
  // test through Wait.
  void Start(const std::vector<std::string>& env) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Its own process group, ended whole at the tear-down.
      setpgid(0, 0);
      // The door's standard input is empty, so a key can reach it only through the caller's line.
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      // The environment is built from nothing, so settings in the shell that runs the tests cannot
      // change the door's behaviour. Only the sanitizer options are passed on, and then what the
      // test asks for.
      std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "VPC_CONSOLE=headless",
                                       "PCEXPRESS=" + dir.string()};
      for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(name)) envs.push_back(std::string(name) + "=" + v);
      envs.insert(envs.end(), env.begin(), env.end());
      std::vector<char*> envp;
      // The pointers are taken after the last string has been added, since growing envs moves its
      // strings and would leave earlier pointers dangling.
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
      std::string node = "-N1";
      char* argv[] = {door.data(), node.data(), nullptr};
      execve(door.c_str(), argv, envp.data());
      _exit(127);
    }
  }

  // Starts the door behind a listening COM1 (with the given options) and dials it.
  void StartAndDial(host::Caller& caller, const std::string& options,
                    std::vector<std::string> env = {}) {
    env.push_back("VPC_COM1=tcp-listen:127.0.0.1:0" + options);
    env.push_back("VPC_PORT_FILE=" + (dir / "port").string());
    Start(env);
    std::string port = WaitForLine(dir / "port");
    ASSERT_FALSE(port.empty()) << "the door published no port";
    std::string err;
    // The caller's telnet mode is read from the same option string, which keeps both ends of the
    // line speaking the same protocol.
    ASSERT_TRUE(
        caller.Connect("127.0.0.1:" + port, options.find("telnet") != std::string::npos, &err))
        << err;
  }

  // The door's exit code; -1 when it had to be killed.
  int Wait(double seconds = 30) {
    // Polls with WNOHANG so that a door that hangs costs the test its time limit and not the whole
    // run. A door that dies from a signal of its own also gives -1, as it has no exit code.
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // The process has been reaped and its number may be reused, so TearDown must not signal
        // it.
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir;
  pid_t pid = -1;
};

// --- a UTF-8 caller ---

// A DEMO screen drawn with the PC's box and block characters.
constexpr char kDemoCp437[] = "\xC9\xCD\xCD\xBB \xB0\xB1\xB2\xDB \x82t\x82\r\n\xC8\xCD\xCD\xBC\r\n";
// What the CP437 bytes of kDemoCp437 become in UTF-8: C9 CD CD BB is the box top, B0 B1 B2 DB the
// shades and the full block, and 82 the é at both ends of "été". The two lists must be changed
// together.
constexpr char kDemoUtf8Row1[] = "╔══╗ ░▒▓█ été";
constexpr char kDemoUtf8Row2[] = "╚══╝";
using testsupport::PrintTo;

// One kind of line: the options given to the door's COM1, and whether the demo screen must then
// arrive as UTF-8 or as the original bytes.
struct CharsetCase {
  const char* name;
  const char* options;
  bool utf8;
};

class CallerCharset : public Hosting, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(CallerCharset, DemoScreenArrivesInTheCallersCharacterSet) {
  // The screen has to be in the board's folder before the door starts, since it is shown on the
  // way to the report.
  std::ofstream(dir / "DEMO.ANS", std::ios::binary) << kDemoCp437;
  host::Caller caller;
  StartAndDial(caller, GetParam().options);
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  const std::string& got = caller.Received();
  if (GetParam().utf8) {
    EXPECT_NE(got.find(std::string(kDemoUtf8Row1) + "\r\n" + kDemoUtf8Row2), std::string::npos)
        << got;
    // Finding the translated rows is not enough; this also rules out the untranslated box being
    // sent as well.
    EXPECT_EQ(got.find("\xC9\xCD\xCD\xBB"), std::string::npos);
    // ANSI.SYS moves the cursor home on ESC[2J, but terminals such as xterm leave it where it is.
    // The home must therefore follow the clear directly, or the next screen would start partway
    // down.
    EXPECT_NE(got.find("\x1b[2J\x1b[H"), std::string::npos) << "a clear screen without a home";
  } else {
    EXPECT_NE(got.find("\xC9\xCD\xCD\xBB \xB0\xB1\xB2\xDB \x82t\x82"), std::string::npos)
        << "the PC's bytes, exactly as the kit sent them";
    EXPECT_EQ(got.find(kDemoUtf8Row2), std::string::npos);
  }
  // A key typed as UTF-8 is one key to the door.
  ASSERT_TRUE(caller.Send(GetParam().utf8 ? "é" : "x"));
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
}

// Crosses the character set with telnet on and off. The name becomes the end of the test's name,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, CallerCharset,
                         ::testing::Values(CharsetCase{"Utf8", ",utf8", true},
                                           CharsetCase{"Utf8OverTelnet", ",telnet,utf8", true},
                                           CharsetCase{"RawBytes", "", false},
                                           CharsetCase{"RawBytesOverTelnet", ",telnet", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// --- a caller's terminal asked which character set it shows (,auto) ---

enum class Terminal { kUtf8, kCp437, kSilent };

// One simulated terminal and what must come of it. The logged text is only the start of the log's
// explanation, so it can be shortened where the exact wording does not matter.
struct AutoCase {
  const char* name;
  const char* options;
  Terminal terminal;
  bool utf8;           // what the door must send
  const char* logged;  // how the log says it found out
};

class AutoCharset : public Hosting, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutoCharset, DemoScreenComesAsTheTerminalShowsIt) {
  const AutoCase& c = GetParam();
  std::ofstream(dir / "DEMO.ANS", std::ios::binary) << kDemoCp437;
  fs::path log = dir / "node.log";
  host::Caller caller;
  // These two settings make the terminal. The log's wording shows what the probe measures: its
  // test character moves the cursor 1 column on a UTF-8 terminal and 2 on a CP437 one, where the
  // bytes are shown singly. A silent terminal must be treated as CP437.
  caller.ShowUtf8(c.terminal == Terminal::kUtf8);
  caller.AnswerQueries(c.terminal != Terminal::kSilent);
  StartAndDial(caller, c.options, {"VPC_LOG=" + log.string()});
  // Taken after the dial, so the door's start-up is left out; the 2 seconds cover the probe, the
  // demo screen and the report.
  auto connected = Clock::now();
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  double seconds = std::chrono::duration<double>(Clock::now() - connected).count();
  EXPECT_LT(seconds, 2.0) << "the probe's wait is bounded";
  const std::string& got = caller.Received();
  // The question must go out to the silent terminal too; otherwise its CP437 result would not show
  // that the door had asked and given up.
  EXPECT_NE(got.find("\x1b[6n"), std::string::npos) << "the cursor position was asked";
  if (c.utf8) {
    EXPECT_NE(got.find(std::string(kDemoUtf8Row1) + "\r\n" + kDemoUtf8Row2), std::string::npos)
        << got;
  } else {
    EXPECT_NE(got.find("\xC9\xCD\xCD\xBB \xB0\xB1\xB2\xDB \x82t\x82"), std::string::npos) << got;
    EXPECT_EQ(got.find(kDemoUtf8Row2), std::string::npos);
  }
  ASSERT_TRUE(caller.Send(c.utf8 ? "é" : "x"));
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
  // The log is read after the door has ended, when nothing more will be added to it.
  EXPECT_NE(ReadAll(log).find(std::string("COM1: caller's terminal: ") + c.logged),
            std::string::npos)
      << ReadAll(log);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, AutoCharset,
    ::testing::Values(
        AutoCase{"Utf8", ",auto", Terminal::kUtf8, true, "UTF-8 (the cursor moved 1 column"},
        AutoCase{"Cp437", ",auto", Terminal::kCp437, false, "CP437 (the cursor moved 2 columns"},
        AutoCase{"Silent", ",auto", Terminal::kSilent, false, "CP437 (no answer"},
        AutoCase{"Utf8OverTelnet", ",telnet,auto", Terminal::kUtf8, true, "UTF-8 (the cursor"},
        AutoCase{"SilentOverTelnet", ",telnet,auto", Terminal::kSilent, false, "CP437 (no"}),
    [](const auto& i) { return std::string(i.param.name); });

// A client that offers CHARSET and asks for UTF-8 is taken at its word: no probe.
TEST_F(Hosting, TelnetClientAgreeingOnUtf8GetsItWithoutTheProbe) {
  using namespace host::telnet;
  std::ofstream(dir / "DEMO.ANS", std::ios::binary) << kDemoCp437;
  fs::path log = dir / "node.log";
  host::Caller caller;
  caller.ShowUtf8(true);
  // With no answers to cursor queries, a door that probed would fall back to CP437. UTF-8 on this
  // line can come only from the telnet agreement.
  caller.AnswerQueries(false);
  StartAndDial(caller, ",telnet,auto", {"VPC_LOG=" + log.string()});
  // IAC WILL CHARSET makes the offer, and the subnegotiation up to IAC SE carries the request. The
  // first character of the list names its separator, so ";UTF-8;IBM437" offers two sets, UTF-8
  // first.
  ASSERT_TRUE(caller.SendWire(std::string{char(kIac), char(kWill), char(kCharset), char(kIac),
                                          char(kSb), char(kCharset), char(kCharsetRequest)} +
                              ";UTF-8;IBM437" + std::string{char(kIac), char(kSe)}));
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  EXPECT_NE(caller.Received().find(std::string(kDemoUtf8Row1) + "\r\n" + kDemoUtf8Row2),
            std::string::npos)
      << caller.Received();
  EXPECT_EQ(caller.Received().find("\x1b[6n"), std::string::npos) << "nothing asked";
  ASSERT_TRUE(caller.Send("x"));
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
  EXPECT_NE(ReadAll(log).find("caller's terminal: UTF-8 (agreed through telnet CHARSET)"),
            std::string::npos)
      << ReadAll(log);
}

// A key typed before the terminal answered is the door's: here it ends the report.
TEST_F(Hosting, KeyTypedDuringTheProbeReachesTheDoor) {
  host::Caller caller;
  caller.AnswerQueries(false);
  StartAndDial(caller, ",auto");
  // Sent straight after the dial, without waiting for the prompt, so it arrives while the door may
  // still be waiting for the silent terminal. If the probe swallowed it, the door would stay at
  // the prompt and Wait would return -1.
  ASSERT_TRUE(caller.Send("x"));
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
  // Checked last because the key went ahead of the prompt: the report must still have been sent
  // before the door ended.
  EXPECT_TRUE(caller.WaitForText(kPressAnyKey, 5)) << caller.Screen().Text();
}

// A person at a UTF-8 terminal (tmux) calls an ,auto line with Debian's telnet: the
// terminal answers the door's question itself, and the boxes arrive as boxes.
TEST_F(Hosting, TelnetInAUtf8TerminalSeesTheBoxesAsBoxes) {
  if (!testsupport::TmuxAvailable() || access("/usr/bin/telnet", X_OK) != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs tmux and telnet (scripts/install-deps.sh installs them)");
  std::ofstream(dir / "DEMO.ANS", std::ios::binary) << kDemoCp437;
  fs::path log = dir / "node.log";
  // Uses Start and not StartAndDial, because the caller here is the real telnet program inside
  // tmux and not a host::Caller.
  Start({"VPC_COM1=tcp-listen:127.0.0.1:0,telnet,auto", "VPC_PORT_FILE=" + (dir / "port").string(),
         "VPC_LOG=" + log.string()});
  std::string port = WaitForLine(dir / "port");
  ASSERT_FALSE(port.empty()) << ReadAll(dir / "stdout");
  testsupport::TmuxSession term;
  ASSERT_TRUE(term.Start("telnet 127.0.0.1 " + port));
  ASSERT_TRUE(term.WaitFor(kPressAnyKey, 20000)) << term.Capture();
  EXPECT_NE(ReadAll(log).find("caller's terminal: UTF-8 (the cursor moved 1 column"),
            std::string::npos)
      << ReadAll(log);
  // The report's clear-screen put the DEMO screen into the terminal's history.
  std::string seen = term.Capture(false, true);
  // The screen is captured before this key, which ends the door and with it the telnet call.
  term.SendText("x");
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
  // The rows are joined by a bare newline here, as tmux returns screen lines and not the CR LF
  // that went over the wire.
  EXPECT_NE(seen.find(std::string(kDemoUtf8Row1) + "\n" + kDemoUtf8Row2), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("The top uploader is: Ulf Uploadson"), std::string::npos) << seen;
}

// --- a caller far away, and callers whose client keeps a line until Enter ---

// A relay on loopback that holds every byte for a while each way, as a gateway to a
// caller across the world would: one connection, from its own port to the door's.
class DelayRelay {
 public:
  // The port is known before the thread starts, so Port() can be called as soon as the object
  // exists. It stays 0 when the listening socket could not be set up, which the test checks for.
  DelayRelay(int doorPort, int delayMs) : doorPort_(doorPort), delayMs_(delayMs) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread must be joined before listen_ is closed, because Run polls that socket. Run's polls
  // have short timeouts so that it gets back to looking at stop_.
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }

 private:
  // A block of bytes and the time it may be passed on. All blocks get the same delay, so a queue
  // is in order of due time and looking at its front is enough.
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  void Run() {
    pollfd l{listen_, POLLIN, 0};
    while (!stop_ && poll(&l, 1, 50) <= 0) {
    }
    if (stop_) return;
    int caller = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int door = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(doorPort_));
    if (caller < 0 || connect(door, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // Index i names a direction: bytes read from ends[i] wait in queues[i] and are written to
    // ends[1 - i].
    int ends[2] = {caller, door};
    std::deque<Held> queues[2];  // [0]: from the caller to the door, [1]: back
    bool open[2] = {true, true};
    // A side that has closed does not end the relay by itself: the other direction may still be
    // open, and held bytes still have to be delivered.
    while (!stop_ && (open[0] || open[1] || !queues[0].empty() || !queues[1].empty())) {
      pollfd p[2] = {{caller, short(open[0] ? POLLIN : 0), 0},
                     {door, short(open[1] ? POLLIN : 0), 0}};
      // The 5 ms timeout wakes the loop when no new input comes, so that held blocks go out close
      // to their due time.
      poll(p, 2, 5);
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(ends[i], buf, sizeof buf);
        if (n <= 0) {
          open[i] = false;
          continue;
        }
        // With delayMs_ at 150, bytes read at 0 ms leave at 150 ms. A question from the door and
        // the terminal's answer thus take at least 300 ms together.
        queues[i].push_back(
            {Clock::now() + std::chrono::milliseconds(delayMs_), std::string(buf, size_t(n))});
      }
      for (int i = 0; i < 2; ++i) {
        while (!queues[i].empty() && queues[i].front().due <= Clock::now()) {
          const std::string& b = queues[i].front().bytes;
          if (write(ends[1 - i], b.data(), b.size()) < 0) open[1 - i] = false;
          queues[i].pop_front();
        }
        // The end of a direction is passed on only once its queue is empty; doing it earlier would
        // cut off bytes still being held.
        if (!open[i] && queues[i].empty()) shutdown(ends[1 - i], SHUT_WR);
      }
    }
    close(caller);
    close(door);
  }
  int doorPort_, delayMs_;
  int listen_ = -1, port_ = 0;
  // Atomic because the destructor sets it while the relay's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UTF-8 terminal 150 ms away each way: the door's wait for its answers follows the
// round trip it measures, so the terminal is still found to show UTF-8.
TEST_F(Hosting, AUtf8TerminalFarAwayIsStillFoundToShowUtf8) {
  if (!testsupport::TmuxAvailable() || access("/usr/bin/telnet", X_OK) != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs tmux and telnet (scripts/install-deps.sh installs them)");
  fs::path log = dir / "node.log";
  Start({"VPC_COM1=tcp-listen:127.0.0.1:0,telnet,auto", "VPC_PORT_FILE=" + (dir / "port").string(),
         "VPC_LOG=" + log.string()});
  std::string port = WaitForLine(dir / "port");
  ASSERT_FALSE(port.empty()) << ReadAll(dir / "stdout");
  DelayRelay relay(std::stoi(port), 150);
  ASSERT_GT(relay.Port(), 0);
  testsupport::TmuxSession term;
  ASSERT_TRUE(term.Start("telnet 127.0.0.1 " + std::to_string(relay.Port())));
  ASSERT_TRUE(term.WaitFor(kPressAnyKey, 30000)) << term.Capture();
  // Matches either way of finding UTF-8, but not an answer that came after the wait was over: that
  // one is logged as "answered late", as the LineModeClient test shows.
  EXPECT_NE(ReadAll(log).find("caller's terminal: UTF-8 ("), std::string::npos) << ReadAll(log);
  term.SendText("x");
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
}

// Clients that send a line only at Enter (nc, socat on a cooked terminal): the terminal's
// late answer echoed by the client is wiped, and taken out of the caller's keys when the
// line comes, so the door gets the key the caller typed.
struct LineModeCase {
  const char* name;
  std::string command;  // %PORT% for the door's port
};

class LineModeClient : public Hosting, public ::testing::WithParamInterface<LineModeCase> {};

TEST_P(LineModeClient, LeavesNothingOfTheProbeOnTheScreen) {
  std::string program = GetParam().command.substr(0, GetParam().command.find(' '));
  if (!testsupport::TmuxAvailable() ||
      std::system(("command -v " + program + " >/dev/null").c_str()) != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs tmux and " + program +
                             " (scripts/install-deps.sh installs them)");
  fs::path log = dir / "node.log";
  Start({"VPC_COM1=tcp-listen:127.0.0.1:0,auto", "VPC_PORT_FILE=" + (dir / "port").string(),
         "VPC_LOG=" + log.string()});
  std::string port = WaitForLine(dir / "port");
  ASSERT_FALSE(port.empty()) << ReadAll(dir / "stdout");
  std::string command = GetParam().command;
  // 6 is the length of "%PORT%". Each case must contain the placeholder, as replace throws when
  // find has not found it.
  command.replace(command.find("%PORT%"), 6, port);
  testsupport::TmuxSession term;
  // The sleep keeps the tmux pane alive after the client has ended, so its screen can still be
  // read if the call fails early.
  ASSERT_TRUE(term.Start(command + "; sleep 60"));
  ASSERT_TRUE(term.WaitFor(kPressAnyKey, 30000)) << term.Capture();
  std::string screen = term.Capture(false, true);
  // Traces of the probe: "2R" ends a cursor report such as ESC[1;2R (row 1, column 2), "[6n" is
  // the tail of the question, and "^[" is how a cooked terminal echoes the ESC of an answer.
  for (const char* left : {"2R", "[6n", "^["})
    EXPECT_EQ(screen.find(left), std::string::npos) << left << " is left on the screen:\n"
                                                    << screen;
  // Enter is needed because the client holds the line back until then. The terminal's answer comes
  // in that same line, ahead of the x, and the door has to separate the two.
  term.SendKeys({"x", "Enter"});
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
  EXPECT_NE(ReadAll(log).find("caller's terminal answered late (a client that sends whole lines): "
                              "UTF-8; its answer is taken out of the caller's keys"),
            std::string::npos)
      << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("end: ErrorLevel 0 (normal end, the caller's key)"),
            std::string::npos)
      << ReadAll(log);
}

INSTANTIATE_TEST_SUITE_P(Clients, LineModeClient,
                         ::testing::Values(LineModeCase{"Nc", "nc 127.0.0.1 %PORT%"},
                                           LineModeCase{"CookedSocat",
                                                        "socat - TCP:127.0.0.1:%PORT%"}),
                         [](const auto& i) { return std::string(i.param.name); });

// --- a pty caller who comes after the door started ---

TEST_F(Hosting, PtyWaitsForItsCallerWhoThenGetsTheReport) {
  // A pty has no port to dial, so the door publishes the name of the terminal device that the
  // caller must open.
  Start({"VPC_COM1=pty", "VPC_PTY_FILE=" + (dir / "pty").string()});
  std::string slave = WaitForLine(dir / "pty");
  ASSERT_FALSE(slave.empty()) << ReadAll(dir / "stdout");
  // Long enough that a door that did not wait would have found no carrier and ended.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A result of 0 means that the child is still running; its process id here would mean that it
  // had already ended.
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0)
      << "the door ended without its caller: " << ReadAll(dir / "stdout");
  EXPECT_NE(ReadAll(dir / "stdout").find("Waiting for a caller on " + slave + "..."),
            std::string::npos);
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.OpenPty(slave, false, &err)) << err;
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  EXPECT_TRUE(caller.Screen().Contains("The top uploader is: Ulf Uploadson"));
  ASSERT_TRUE(caller.Send("x"));
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
}

TEST_F(Hosting, ListeningLineSaysWhereItWaits) {
  host::Caller caller;
  StartAndDial(caller, "");
  std::string port = ReadAll(dir / "port");
  // Drops the newline that ends the published line. StartAndDial has already waited for it, so the
  // string is not empty.
  port.pop_back();
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30));
  ASSERT_TRUE(caller.Send("x"));
  EXPECT_EQ(Wait(), 0);
  // The message must name the port the kernel chose, not the 0 that was asked for.
  EXPECT_NE(ReadAll(dir / "stdout").find("Waiting for a caller on 127.0.0.1:" + port + "..."),
            std::string::npos)
      << ReadAll(dir / "stdout");
}

// --- the node log ---

std::vector<std::string> Lines(const std::string& text) {
  // Splits at newlines and keeps empty lines: "a\n\nb" gives "a", "" and "b". A final newline adds
  // no empty entry, and a last line without one is still returned.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

enum class CallEnd { kKey, kCallerHangsUp, kSighup };

// One way for a call to end, the door's exit code for it, and pieces of text that the log must
// hold in this order.
struct LogCase {
  const char* name;
  CallEnd end;
  int level;
  std::vector<std::string> events;  // in order, each after the date, time and node
};

class NodeLog : public Hosting, public ::testing::WithParamInterface<LogCase> {};

TEST_P(NodeLog, HoldsTheRunsEventsInOrder) {
  fs::path log = dir / "node.log";
  // Stands for an earlier run, so that a door that truncated its log would be caught by the check
  // of lines[0].
  std::ofstream(log) << "an earlier run's line\n";
  host::Caller caller;
  StartAndDial(caller, ",telnet", {"VPC_LOG=" + log.string()});
  ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30));
  switch (GetParam().end) {
    case CallEnd::kKey:
      ASSERT_TRUE(caller.Send("x"));
      break;
    case CallEnd::kCallerHangsUp:
      caller.Hangup();
      break;
    case CallEnd::kSighup:
      // Goes to the door's process alone and not to its group, as a signal from a BBS to its door
      // would.
      kill(pid, SIGHUP);
      break;
  }
  EXPECT_EQ(Wait(), GetParam().level);
  auto lines = Lines(ReadAll(log));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "an earlier run's line") << "the log is appended to";
  // The search starts after the earlier run's line and only moves forward. It stays on a line that
  // matched, so "start: " and "tarnelix -N1" may share one line, but an event logged too early is
  // not found.
  size_t at = 1;
  for (const auto& event : GetParam().events) {
    while (at < lines.size() && lines[at].find(event) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << "no '" << event << "' in order in:\n" << ReadAll(log);
    // "YYYY-MM-DD HH:MM:SS node 1: "
    EXPECT_EQ(lines[at].size() > 28 ? lines[at].substr(19, 9) : "", " node 1: ") << lines[at];
    // Position 4 is the dash after the year and 13 the colon after the hour. The 19 characters of
    // date and time are followed by the 9 of " node 1: ", which makes the 28 used above.
    EXPECT_EQ(lines[at][4], '-');
    EXPECT_EQ(lines[at][13], ':');
  }
}

// A lost carrier and a SIGHUP both end with 99, so only the logged reason tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Ends, NodeLog,
    ::testing::Values(LogCase{"KeyEndsTheDoor",
                              CallEnd::kKey,
                              0,
                              {"start: ", "tarnelix -N1",
                               "Waiting for a caller on 127.0.0.1:", "COM1: caller connected",
                               "end: ErrorLevel 0 (normal end, the caller's key)"}},
                      LogCase{"CallerHangsUp",
                              CallEnd::kCallerHangsUp,
                              99,
                              {"COM1: caller connected", "COM1: carrier lost",
                               "end: ErrorLevel 99 (carrier lost)"}},
                      LogCase{"BbsSendsSighup",
                              CallEnd::kSighup,
                              99,
                              {"COM1: caller connected", "signal SIGHUP from the BBS",
                               "end: ErrorLevel 99 (the BBS hung up, a signal)"}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Hosting, LogThatCannotBeWrittenStopsTheDoorAtStart) {
  Start({"VPC_LOG=" + (dir / "no-such-folder" / "node.log").string(),
         "VPC_COM1=tcp-listen:127.0.0.1:0"});
  // A door that ignored the bad log path would sit waiting for a caller, and Wait would give -1
  // after its time limit instead of 255.
  EXPECT_EQ(Wait(), 255);
  std::string out = ReadAll(dir / "stdout");
  EXPECT_NE(out.find("VPC_LOG: cannot write"), std::string::npos) << out;
  EXPECT_EQ(out.find("Waiting for a caller"), std::string::npos) << "the door went on: " << out;
}

}  // namespace
