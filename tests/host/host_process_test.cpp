#include "host/host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "host/poller.h"

namespace {

struct Ran {
  uint16_t error = 0;
  pc::HostChildEnd end;
  std::string out;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Runs a child with its standard output on a pipe and waits for it in the poller, as
// the machine's idle wait does.
Ran RunChild(pc::ChildLaunch launch) {
  Ran ran;
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  launch.stdFds[1] = p[1];
  int id = 0;
  ran.error = host::TheHostProcesses().Start(launch, id);
  close(p[1]);
  if (ran.error == 0) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!host::TheHostProcesses().Ended(id, ran.end) &&
           std::chrono::steady_clock::now() < give_up)
      host::ThePoller().WaitForInput(100000);
  }
  ran.out = ReadAll(p[0]);
  close(p[0]);
  return ran;
}

pc::ChildLaunch Shell(const std::string& script) {
  pc::ChildLaunch s;
  s.program = "/bin/sh";
  s.arguments = {"-c", script};
  s.environment = {"GREETING=hello there", "PATH=/usr/bin:/bin"};
  return s;
}

// Whether the process is gone: no such process, or one that only waits to be reaped.
bool Gone(const std::string& pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string number, name, state;
    if (!(stat >> number >> name >> state) || state == "Z") return true;
    usleep(10000);
  }
  return false;
}

// The first line a child writes to the pipe: the pid of the job it started.
std::string FirstLine(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

TEST(HostProcess, ExitCodeStreamsAndEnvironmentReachTheChild) {
  Ran r = RunChild(Shell("echo \"$GREETING\" \"$0\" ; exit 7"));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.end.code, 7);
  EXPECT_EQ(r.end.signal, 0);
  EXPECT_EQ(r.out, "hello there /bin/sh\n");
}

TEST(HostProcess, RunsInTheGivenFolderWithNullForMissingStreams) {
  pc::ChildLaunch s = Shell("pwd; cat; echo end");
  s.folder = "/tmp";
  Ran r = RunChild(s);
  EXPECT_EQ(r.out, "/tmp\nend\n");
}

// A descriptor the door inherited (the BBS's socket, say) stays the door's.
TEST(HostProcess, OnlyTheThreeStreamsReachTheChild) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);  // without close-on-exec, as a BBS hands a socket over
  std::string fd = std::to_string(held[1]);
  Ran r = RunChild(
      Shell("if { true >&" + fd + "; } 2>/dev/null; then echo open; else echo closed; fi"));
  close(held[0]);
  close(held[1]);
  EXPECT_EQ(r.out, "closed\n");
}

// The caller's line on the child's standard error (a BBS that hands its socket over as
// descriptor 2): the child writes there into nothing, never to the caller.
TEST(HostProcess, ALinesDescriptorIsNeverAChildsStream) {
  int line[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);
  host::TheHostProcesses().SetLineDescriptors([&] { return std::vector<int>{line[0]}; });
  pc::ChildLaunch s = Shell("echo out; echo err >&2");
  s.stdFds[2] = fcntl(line[0], F_DUPFD_CLOEXEC, 20);  // the same socket, another number
  Ran r = RunChild(s);
  host::TheHostProcesses().SetLineDescriptors(nullptr);
  close(s.stdFds[2]);
  EXPECT_EQ(r.out, "out\n");
  close(line[0]);
  char c;
  EXPECT_EQ(read(line[1], &c, 1), 0) << "the child wrote to the caller";
  close(line[1]);
}

TEST(HostProcess, AChildKilledBySignalSaysWhich) {
  Ran r = RunChild(Shell("kill -TERM $$; sleep 5"));
  EXPECT_EQ(r.end.signal, SIGTERM);
}

// A hang-up ends the child's whole process group: a shell with a job in it by SIGHUP,
// one that ignores it by SIGKILL after the grace.
TEST(HostProcess, AHangUpEndsTheChildsGroup) {
  struct Case {
    const char* name;
    const char* script;
    int signal;
  } cases[] = {{"hears it", "sleep 30 & echo $!; wait", SIGHUP},
               {"ignores it", "trap '' HUP; sleep 30 & echo $!; wait; wait", SIGKILL}};
  for (const Case& c : cases) {
    pc::ChildLaunch s = Shell(c.script);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    s.stdFds[1] = p[1];
    int id = 0;
    ASSERT_EQ(host::TheHostProcesses().Start(s, id), 0);
    close(p[1]);
    std::string job = FirstLine(p[0]);
    ASSERT_FALSE(job.empty()) << c.name;
    host::TheHostProcesses().HangUp(id);
    auto start = std::chrono::steady_clock::now();
    pc::HostChildEnd end;
    while (!host::TheHostProcesses().Ended(id, end) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      host::ThePoller().WaitForInput(50000);
    EXPECT_EQ(end.signal, c.signal) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    close(p[0]);
    EXPECT_TRUE(Gone(job)) << c.name << ": the job outlived the hang-up";
  }
}

TEST(HostProcess, AJobLeftInTheChildsGroupIsHungUpWhenTheChildEnds) {
  pc::ChildLaunch s = Shell("sleep 30 >/dev/null & echo $!; exit 3");
  Ran r = RunChild(s);
  EXPECT_EQ(r.end.code, 3);
  std::string job = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(Gone(job));
}

// A door killed outright takes its child with it.
TEST(HostProcess, TheChildDiesWithTheDoor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t door = fork();
  ASSERT_GE(door, 0);
  if (door == 0) {
    pc::ChildLaunch s = Shell("echo $$; exec sleep 30");
    s.stdFds[1] = p[1];
    int id = 0;
    if (host::TheHostProcesses().Start(s, id) != 0) _exit(1);
    pause();
    _exit(0);
  }
  close(p[1]);
  std::string child = FirstLine(p[0]);
  close(p[0]);
  ASSERT_FALSE(child.empty());
  kill(door, SIGKILL);
  waitpid(door, nullptr, 0);
  EXPECT_TRUE(Gone(child));
}

TEST(HostProcess, ProgramsThatCannotRunGiveDosErrors) {
  char dir[] = "/tmp/velkan-proc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/data.txt";
  std::ofstream(plain) << "not a program";
  struct Case {
    const char* name;
    std::string path;
    uint16_t error;
  } cases[] = {{"missing", std::string(dir) + "/nothing", 0x02},
               {"a folder", dir, 0x05},
               {"not executable", plain, 0x0B}};
  for (const Case& c : cases) {
    pc::ChildLaunch s;
    s.program = c.path;
    int id = 0;
    EXPECT_EQ(host::TheHostProcesses().Start(s, id), c.error) << c.name;
  }
  unlink(plain.c_str());
  rmdir(dir);
}

TEST(HostProcess, WaitingForAChildIsAnIdleWaitThatWakesWhenItEnds) {
  pc::ChildLaunch s = Shell("sleep 0.2");
  int id = 0;
  ASSERT_EQ(host::TheHostProcesses().Start(s, id), 0);
  auto start = std::chrono::steady_clock::now();
  pc::HostChildEnd end;
  int wakes = 0;
  // One long wait per pass: the child's end must cut it short.
  while (!host::TheHostProcesses().Ended(id, end) && wakes < 100) {
    host::ThePoller().WaitForInput(1000000);
    ++wakes;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(wakes, 10);
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
