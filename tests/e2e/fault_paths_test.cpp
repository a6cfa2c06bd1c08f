// The built door on the ways out a BBS meets when things go wrong: records held or cut
// short, signals, a caller who stops reading, a line whose far end is gone. Each ends
// with the door's own exit code and the records as they should be, never with a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/door_run.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace e2e {
namespace {

constexpr char kReport[] = "The top uploader is: ";

class FaultPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeSampleBoard(bbs.path));
    drop = ReadFile(DropPath());
    config = ReadFile(ConfigPath());
    ASSERT_EQ(drop.size(), 1704u);
  }
  fs::path DropPath() const { return bbs.path / "PCEDOOR.DA1"; }
  fs::path ConfigPath() const { return bbs.path / "EXPRESS.CF1"; }
  void SetDrop(const std::string& change) {
    ASSERT_TRUE(Records({"set", DropPath().string(), "--type", "dropfile", change}));
    drop = ReadFile(DropPath());
  }
  DoorRun Run(std::vector<std::string> env = {}) const {
    DoorRun run{bbs.path, {"-N1"}};
    env.push_back("PCEXPRESS=" + bbs.path.string());
    // Minutes left count whole minutes of the clock: the written-back record matches the
    // one before only when none ends during the run.
    env.push_back("VPC_CLOCK=12:00:00");
    run.env = env;
    run.timeoutSeconds = 40;
    return run;
  }
  static bool Has(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
  }

  TempFolder bbs;
  std::string drop, config;
};

TEST_F(FaultPath, AForeignFlockOnTheDropFileGivesALocalRunAfterTheRetries) {
  SetDrop("localLogon=no");  // read, the drop file would make this a remote call
  int foreign = open(DropPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(flock(foreign, LOCK_EX), 0);
  DoorRun run = Run();
  run.keys = "x";
  DoorResult r = RunDoor(run);
  close(foreign);
  ASSERT_FALSE(r.timedOut) << "start-up waited on the foreign lock";
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.screen, kReport)) << r.screen;
  EXPECT_EQ(ReadFile(DropPath()), drop);
}

// The door's resident memory in KiB, 0 when it cannot be read.
long ResidentKib(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// The caller's end: a small receive buffer, so the door's output backs up soon.
int Dial(const fs::path& portFile) {
  return DialPublishedPort(portFile, 4096);
}

// A caller who never reads and offers an option over and over: each offer is refused,
// and the refusals the door cannot send must not pile up in its memory.
TEST_F(FaultPath, ATelnetOfferFloodFromACallerWhoNeverReadsKeepsMemoryBounded) {
  SetDrop("localLogon=no");
  DoorRun run = Run(
      {"VPC_COM1=tcp-listen:127.0.0.1:0,telnet", "VPC_PORT_FILE=" + (bbs.path / "port").string()});
  run.holdStdin = true;
  long before = 0, after = 0;
  size_t sent = 0;
  run.whileRunning = [&](pid_t pid, int) {
    int fd = Dial(bbs.path / "port");
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, kKeyWaitPrompt, 30, &got)) << got;
    before = ResidentKib(pid);
    // The caller's bytes come in at the port's speed (9600 bits a second as the door
    // leaves it): some ten seconds of offers, then the key that ends the report.
    std::string flood;
    for (int i = 0; i < 3000; ++i) flood += "\xff\xfb\xc8";  // IAC WILL 200
    flood += "x";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    StreamEnd end = StreamEnd::kTimedOut;
    while (end == StreamEnd::kTimedOut && std::chrono::steady_clock::now() < deadline) {
      if (sent < flood.size()) {
        ssize_t n = send(fd, flood.data() + sent, flood.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
      }
      after = std::max(after, ResidentKib(pid));
      end = ReadToEnd(fd, 0.1);
    }
    EXPECT_NE(end, StreamEnd::kTimedOut) << "the door did not hang up";
    close(fd);
  };
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  ASSERT_GT(before, 0);
  std::printf("flood of %zu KiB: resident %ld KiB before, %ld KiB at most after\n", sent >> 10,
              before, after);
  // What the line carries in a call bounds what a caller can make the door hold; the
  // bound on the answers owed, whatever the volume, is the codec's
  // (tests/host/telnet_test.cpp).
  EXPECT_EQ(sent, 3000u * 3 + 1) << "the door did not take the flood";
  EXPECT_LT(after - before, 8 * 1024) << "after " << (sent >> 20) << " MiB of offers";
}

// --- a caller who stops reading, and the BBS ending the call ---

enum class LineKind { kTcp, kPty, kStdio };
enum class Ending { kSigterm, kSighup, kInputEnds };

struct StalledCase {
  const char* name;
  LineKind line;
  Ending ending;
};
void PrintTo(const StalledCase& c, std::ostream* os) {
  *os << c.name;
}

class StalledCaller : public FaultPath, public ::testing::WithParamInterface<StalledCase> {
 protected:
  // Bytes waiting unread at the caller's end.
  static int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  }
  // Until the door's output stops arriving: what the caller leaves unread has filled
  // every buffer between them.
  static bool AwaitStall(int fd, pid_t door) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int last = -1;
    auto steadySince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (kill(door, 0) != 0) return false;
      int now = Unread(fd);
      if (now != last || now <= 0) {
        last = now;
        steadySince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - steadySince > std::chrono::seconds(1)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_P(StalledCaller, EndsWith99AndTheRecordWrittenBack) {
  const StalledCase& c = GetParam();
  SetDrop("localLogon=no");
  // Far more than every buffer on the way holds.
  std::string line(78, '#');
  std::string demo;
  while (demo.size() < (1u << 20)) demo += line + "\r\n";
  WriteFile(bbs.path / "DEMO.ASC", demo);

  std::vector<std::string> env;
  int outPipe[2] = {-1, -1};
  if (c.line == LineKind::kTcp) {
    env = {"VPC_COM1=tcp-listen:127.0.0.1:0", "VPC_PORT_FILE=" + (bbs.path / "port").string()};
  } else if (c.line == LineKind::kPty) {
    env = {"VPC_COM1=pty", "VPC_PTY_FILE=" + (bbs.path / "pty").string()};
  } else {
    env = {"VPC_COM1=stdio"};
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  }
  DoorRun run = Run(env);
  run.holdStdin = true;
  run.stdoutFd = outPipe[1];
  int callerFd = -1;
  bool stalled = false;
  std::chrono::steady_clock::time_point ended;
  run.whileRunning = [&](pid_t pid, int in) {
    if (c.line == LineKind::kTcp) {
      callerFd = Dial(bbs.path / "port");
    } else if (c.line == LineKind::kPty) {
      std::string name = WaitForLine(bbs.path / "pty");
      callerFd = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (callerFd >= 0) {
        termios t;
        tcgetattr(callerFd, &t);
        cfmakeraw(&t);
        tcsetattr(callerFd, TCSANOW, &t);
      }
    } else {
      close(outPipe[1]);
      callerFd = outPipe[0];
    }
    if (callerFd < 0) return;
    stalled = AwaitStall(callerFd, pid);
    ended = std::chrono::steady_clock::now();
    if (c.ending == Ending::kSigterm) kill(pid, SIGTERM);
    if (c.ending == Ending::kSighup) kill(pid, SIGHUP);
    if (c.ending == Ending::kInputEnds) {
      // The write end goes; the descriptor number stays valid for RunDoor to close.
      int fresh[2];
      if (pipe(fresh) == 0) {
        dup2(fresh[1], in);
        close(fresh[0]);
        close(fresh[1]);
      }
    }
  };
  run.timeoutSeconds = 90;
  DoorResult r = RunDoor(run);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  if (callerFd >= 0) close(callerFd);
  ASSERT_GE(callerFd, 0) << "no caller got on";
  ASSERT_TRUE(stalled) << "the door never stalled on the caller";
  ASSERT_FALSE(r.timedOut) << "the door went on waiting for the caller";
  std::printf("%s: ended %.2f s after the stall was over\n", c.name, seconds);
  EXPECT_EQ(r.exitCode, 99);
  EXPECT_LT(seconds, 15.0);
  // The message follows wherever the display file stopped, so it may wrap: the rows
  // are read as one text.
  std::string screen = r.screen;
  std::erase(screen, '\n');
  EXPECT_TRUE(Has(screen, "No carrier..., Exiting with error level 99.")) << r.screen;
  std::string after = ReadFile(DropPath());
  ASSERT_EQ(after.size(), drop.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (i == 1317 || i == 1318) continue;
    ASSERT_EQ(after[i], drop[i]) << "drop file changed at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StalledCaller,
    ::testing::Values(StalledCase{"TcpThenSigterm", LineKind::kTcp, Ending::kSigterm},
                      StalledCase{"TcpThenSighup", LineKind::kTcp, Ending::kSighup},
                      StalledCase{"PtyThenSigterm", LineKind::kPty, Ending::kSigterm},
                      StalledCase{"StdioThenSigterm", LineKind::kStdio, Ending::kSigterm},
                      StalledCase{"StdioThenInputEnds", LineKind::kStdio, Ending::kInputEnds}),
    [](const auto& info) { return std::string(info.param.name); });

// --- signals on their own ---

TEST_F(FaultPath, SigtermWhileWaitingForATcpCallerEndsWith99) {
  SetDrop("localLogon=no");
  DoorRun run =
      Run({"VPC_COM1=tcp-listen:127.0.0.1:0", "VPC_PORT_FILE=" + (bbs.path / "port").string()});
  run.holdStdin = true;
  run.whileRunning = [&](pid_t pid, int) {
    // The port is published as the wait for the caller begins.
    EXPECT_FALSE(WaitForLine(bbs.path / "port").empty());
    kill(pid, SIGTERM);
  };
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 99) << r.out;
  EXPECT_TRUE(Has(r.out, "No carrier")) << r.out;
  EXPECT_EQ(ReadFile(DropPath()), drop);
}

// --- a caller's line whose records cannot be read ---

struct NoRecordsCase {
  const char* name;
  bool wrongFolder;  // PCEXPRESS names a folder without the records
  bool notWritable;  // the drop file is there, but the door's user cannot write it
};
void PrintTo(const NoRecordsCase& c, std::ostream* os) {
  *os << c.name;
}

class NoRecords : public FaultPath, public ::testing::WithParamInterface<NoRecordsCase> {};

// No local run behind a connected caller's back: the caller hears one line at once, the
// log and standard error name the file, and the door ends by itself with 98.
TEST_P(NoRecords, OnACallersLineEndTheCallWithAWord) {
  const NoRecordsCase& c = GetParam();
  fs::path log = bbs.path / "node.log";
  WriteFile(log, "");
  std::vector<std::string> env = {"VPC_COM1=tcp-listen:127.0.0.1:0",
                                  "VPC_PORT_FILE=" + (bbs.path / "port").string(),
                                  "VPC_LOG=" + log.string()};
  // The first of two settings is the one the door sees.
  if (c.wrongFolder) env.push_back("PCEXPRESS=" + (bbs.path / "elsewhere").string());
  DoorRun run = Run(env);
  static uid_t nobody = 65534;
  if (c.notWritable) {
    fs::permissions(DropPath(),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (geteuid() == 0) {
      // Root writes any file: the door runs as a user who may read the board, not write it.
      fs::permissions(bbs.path, fs::perms::all);
      for (const auto& e : fs::directory_iterator(bbs.path))
        if (e.path() != DropPath()) fs::permissions(e.path(), fs::perms::all);
      run.inChild = [] {
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
          _exit(125);
      };
    }
  }
  run.holdStdin = true;
  run.captureErr = true;
  std::string heard;
  double heardAfter = -1;
  StreamEnd end = StreamEnd::kTimedOut;
  run.whileRunning = [&](pid_t, int) {
    int fd = Dial(bbs.path / "port");
    ASSERT_GE(fd, 0);
    auto dialled = Clock::now();
    if (ReadUntil(fd, "Back to the BBS.", 10, &heard))
      heardAfter = std::chrono::duration<double>(Clock::now() - dialled).count();
    end = ReadToEnd(fd, 10, &heard);
    close(fd);
  };
  run.timeoutSeconds = 30;
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut) << "the door ran on without its records";
  EXPECT_EQ(r.exitCode, 98) << r.err;
  ASSERT_GE(heardAfter, 0) << heard;
  EXPECT_LT(heardAfter, 10.0);
  EXPECT_NE(heard.find("Sorry, this door cannot start now"), std::string::npos) << heard;
  EXPECT_EQ(end, StreamEnd::kFin);
  std::string text = ReadFile(log);
  std::string why = c.wrongFolder ? "PCEDOOR.DA1 (not found)" : "PCEDOOR.DA1 (DOS error 5)";
  EXPECT_NE(text.find(why + ": a caller's line is on COM1, so no local run"), std::string::npos)
      << text;
  EXPECT_NE(text.find("end: ErrorLevel 98 (no local run on a caller's line: no drop file at "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(": local run\n"), std::string::npos) << text;
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(DropPath()), drop);
}

INSTANTIATE_TEST_SUITE_P(Records, NoRecords,
                         ::testing::Values(NoRecordsCase{"WrongPcexpress", true, false},
                                           NoRecordsCase{"DropFileNotWritable", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sysop who wants today's local run keeps it.
TEST_F(FaultPath, TheLocalFallbackSettingKeepsTheLocalRun) {
  DoorRun run =
      Run({"VPC_COM1=tcp-listen:127.0.0.1:0", "VPC_PORT_FILE=" + (bbs.path / "port").string(),
           "VPC_LOCAL_FALLBACK=on", "PCEXPRESS=" + (bbs.path / "elsewhere").string()});
  run.holdStdin = true;
  run.whileRunning = [&](pid_t pid, int in) {
    int fd = Dial(bbs.path / "port");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitForIdle(pid)) << "no local run";
    ASSERT_EQ(write(in, "x", 1), 1);
    close(fd);
  };
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.screen, kReport)) << r.screen;
}

// --- two signals close together ---

struct TwoSignalsCase {
  const char* name;
  int first, second;
  int apartMs;
};
void PrintTo(const TwoSignalsCase& c, std::ostream* os) {
  *os << c.name;
}

// BBSes and service managers often send two: the second is the same hang-up, and the
// record still goes back.
class TwoSignals : public FaultPath, public ::testing::WithParamInterface<TwoSignalsCase> {
 protected:
  void Send(pid_t pid) const {
    kill(pid, GetParam().first);
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().apartMs));
    kill(pid, GetParam().second);
  }
  bool WrittenBack(fs::file_time_type before) const {
    return fs::last_write_time(DropPath()) != before && ReadFile(DropPath()) == drop;
  }
};

TEST_P(TwoSignals, InTheKeyWaitHeadlessAreOneHangUp) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    auto before = fs::last_write_time(DropPath());
    DoorRun r = Run();
    r.holdStdin = true;
    r.whileRunning = [&](pid_t pid, int) {
      ASSERT_TRUE(WaitForIdle(pid)) << "never settled in its key wait";
      Send(pid);
    };
    DoorResult result = RunDoor(r);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 99) << result.screen;
    EXPECT_TRUE(Has(result.screen, "No carrier..., Exiting with error level 99.")) << result.screen;
    EXPECT_TRUE(WrittenBack(before));
  }
}

TEST_P(TwoSignals, InTheKeyWaitOnTheTerminalAreOneHangUp) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  testsupport::TmuxSession tmux;
  auto before = fs::last_write_time(DropPath());
  std::string dir = testsupport::ShellQuote(bbs.path.string());
  std::string cmd = "cd " + dir + " && PCEXPRESS=" + dir +
                    " VPC_CLOCK=12:00:00 sh -c 'echo $$ > door.pid; exec " +
                    std::string(VELKAN_BINARY_DIR) + "/tarnelix -N1'";
  ASSERT_TRUE(tmux.Start(cmd));
  ASSERT_TRUE(tmux.WaitFor(kKeyWaitPrompt)) << tmux.Capture();
  std::string pid = ReadFile(bbs.path / "door.pid");
  ASSERT_FALSE(pid.empty());
  Send(std::stoi(pid));
  EXPECT_EQ(tmux.WaitForExit(), 99) << tmux.Capture();
  EXPECT_TRUE(WrittenBack(before));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TwoSignals,
    ::testing::Values(TwoSignalsCase{"HupThenTermAtOnce", SIGHUP, SIGTERM, 0},
                      TwoSignalsCase{"HupThenTerm5msApart", SIGHUP, SIGTERM, 5},
                      TwoSignalsCase{"IntTwice5msApart", SIGINT, SIGINT, 5},
                      TwoSignalsCase{"TermTwice1msApart", SIGTERM, SIGTERM, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- every end said for what it is ---

enum class Trouble { kSigsegv, kSigquit, kFileSizeLimit, kDumpOnAFullDisk, kDropFileGone };

struct EndCase {
  const char* name;
  Trouble trouble;
  int exitCode;                     // -1: killed by the signal
  std::vector<std::string> logged;  // in the node log's last line
  std::string onStderr;
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class EndSaid : public FaultPath, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndSaid, InTheLogsEndLineAndOnStandardError) {
  const EndCase& c = GetParam();
  fs::path log = bbs.path / "node.log";
  std::vector<std::string> env = {"VPC_LOG=" + log.string()};
  if (c.trouble == Trouble::kDumpOnAFullDisk) env.push_back("VPC_SCREEN_DUMP=/dev/full");
  DoorRun run = Run(env);
  run.captureErr = true;
  run.holdStdin = true;
  if (c.trouble == Trouble::kFileSizeLimit)
    run.inChild = [] {
      rlimit limit{1200, 1200};
      setrlimit(RLIMIT_FSIZE, &limit);
    };
  run.whileRunning = [&](pid_t pid, int in) {
    ASSERT_TRUE(WaitForIdle(pid)) << "never settled in its key wait";
    if (c.trouble == Trouble::kSigsegv) kill(pid, SIGSEGV);
    if (c.trouble == Trouble::kSigquit) kill(pid, SIGQUIT);
    if (c.trouble == Trouble::kDropFileGone) {
      // The BBS's file gone and a folder in its place: the write-back cannot open it.
      fs::rename(DropPath(), bbs.path / "moved");
      fs::create_directory(DropPath());
    }
    if (c.trouble != Trouble::kSigsegv && c.trouble != Trouble::kSigquit) {
      ASSERT_EQ(write(in, "x", 1), 1);
    }
  };
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  std::string text = ReadFile(log);
  ASSERT_FALSE(text.empty());
  std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  for (const std::string& part : c.logged) EXPECT_NE(last.find(part), std::string::npos) << text;
  EXPECT_NE(r.err.find(c.onStderr), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndSaid,
    ::testing::Values(
        EndCase{"Sigsegv",
                Trouble::kSigsegv,
                -1,
                {"end: killed by SIGSEGV (the door crashed; the records were not written back)"},
                "tarnelix: killed by SIGSEGV"},
        EndCase{"Sigquit",
                Trouble::kSigquit,
                -1,
                {"end: killed by SIGQUIT (a quit; the records were not written back)"},
                "tarnelix: killed by SIGQUIT"},
        EndCase{"FileSizeLimit",
                Trouble::kFileSizeLimit,
                101,
                {"end: ErrorLevel 101 (the records were not written back: ",
                 "PCEDOOR.DA1: I/O error 101", "; a write met the file-size limit (ulimit -f)",
                 "failed: File too large"},
                "PCEDOOR.DA1: I/O error 101"},
        EndCase{"ScreenDumpOnAFullDisk",
                Trouble::kDumpOnAFullDisk,
                0,
                {"end: ErrorLevel 0 (normal end, the caller's key; the screen dump to /dev/full "
                 "failed: No space left on device)"},
                "tarnelix: the screen dump to /dev/full failed: No space left on device"},
        EndCase{"DropFileGoneAtTheWriteBack",
                Trouble::kDropFileGone,
                101,
                {"end: ErrorLevel 101 (the records were not written back: ",
                 "PCEDOOR.DA1: not opened, DOS error 5)"},
                "PCEDOOR.DA1: not opened, DOS error 5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file size limit below the drop file's size: the write-back's EFBIG is a DOS write
// error that the door reports and ends on, not a signal that kills it half-way.
TEST_F(FaultPath, AFileSizeLimitIsAWriteErrorNotADeath) {
  DoorRun run = Run();
  run.keys = "x";
  run.inChild = [] {
    rlimit limit{1200, 1200};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_GE(r.exitCode, 0) << "ended by a signal";
  // DOS's write fault, as the run-time library reports a disk write error.
  EXPECT_EQ(r.exitCode, 101) << r.out;
  EXPECT_TRUE(Has(r.out, "Runtime error 101 at ")) << r.out;
  std::string after = ReadFile(DropPath());
  ASSERT_EQ(after.size(), drop.size());
  EXPECT_EQ(after.substr(0, 1200), drop.substr(0, 1200));
}

TEST_F(FaultPath, SigpipeLeavesTheDoorRunningAndTheTerminalSane) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  testsupport::TmuxSession tmux;
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  std::string dir = testsupport::ShellQuote(bbs.path.string());
  std::string cmd = "stty -g > before; cd " + dir + " && PCEXPRESS=" + dir +
                    " sh -c 'echo $$ > door.pid; exec " + door +
                    " -N1'; code=$?; cd - >/dev/null; stty -g > after; (exit $code)";
  ASSERT_TRUE(tmux.Start(cmd));
  ASSERT_TRUE(tmux.WaitFor("Press any key to quit to pc/x!")) << tmux.Capture();
  std::string pid = ReadFile(bbs.path / "door.pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGPIPE), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux.SendText("x");
  EXPECT_EQ(tmux.WaitForExit(), 0) << tmux.Capture();
  EXPECT_EQ(ReadFile(fs::path(tmux.Dir()) / "before"), ReadFile(fs::path(tmux.Dir()) / "after"))
      << "the terminal's settings were not put back";
}

struct ShortFileCase {
  const char* name;
  bool cutDropFile;  // else the configuration
  size_t keep;
};
void PrintTo(const ShortFileCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortFile : public FaultPath, public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(ShortFile, IsLeftUntouched) {
  const ShortFileCase& c = GetParam();
  fs::path cut = c.cutDropFile ? DropPath() : ConfigPath();
  std::string bytes = ReadFile(cut).substr(0, c.keep);
  WriteFile(cut, bytes);
  DoorRun run = Run();
  run.keys = "x";
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(ReadFile(cut), bytes);
  if (!c.cutDropFile) {
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ReadFile(DropPath()), drop) << "the whole drop file still goes back";
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ShortFile,
                         ::testing::Values(ShortFileCase{"EmptyDropFile", true, 0},
                                           ShortFileCase{"ShortDropFile", true, 1000},
                                           ShortFileCase{"ShortConfiguration", false, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
