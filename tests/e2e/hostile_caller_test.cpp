// The built door against a caller who sends nothing but what carries no key: telnet
// commands, a subnegotiation never closed, the starts of UTF-8 characters never
// finished. However long it goes on, the door still hears the BBS's signal and writes
// the record back, its inactivity limit still ends the call, and the sysop's tool still
// gets its screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/door_run.h"
#include "tests/support/case_names.h"

namespace e2e {
namespace {

struct FloodCase {
  const char* name;
  const char* lineOptions;  // after the listening socket's address
  std::string opening;      // sent once, before the flood
  std::string unit;         // sent over and over
};
using testsupport::PrintTo;

const FloodCase kFloods[] = {
    {"TelnetNop", ",telnet", "", "\xff\xf1"},
    {"TelnetOffers", ",telnet", "", "\xff\xfb\x18\xff\xfc\x18\xff\xfd\x18\xff\xfe\x18"},
    {"TelnetOpenSubnegotiation", ",telnet", "\xff\xfa\x18", "subnegotiation never closed "},
    {"Utf8Unfinished", ",utf8", "", "\xe2\x80"},
    {"Utf8UnfinishedOnTelnet", ",telnet,utf8", "", "\xe2\x80"},
};

// Sends the flood as fast as the door takes it and reads away what the door sends, so
// nothing but the flood holds the door up, until told to stop.
class Flooder {
 public:
  Flooder(int fd, const FloodCase& c) : fd_(fd) {
    std::string block = c.opening;
    while (block.size() < 65536) block += c.unit;
    std::string rest;
    while (rest.size() < 65536) rest += c.unit;
    thread_ = std::thread([this, block, rest] {
      std::string next = block;
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        if (p.revents & POLLIN) {
          if (read(fd_, buf, sizeof buf) <= 0) break;
        }
        if (p.revents & POLLOUT) {
          ssize_t n = send(fd_, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN && errno != EINTR) break;
          if (n > 0) {
            sent_ += size_t(n);
            // Where the last send stopped, the stream goes on: a unit is never cut.
            next = next.substr(size_t(n)) + rest.substr(0, size_t(n));
          }
        }
      }
    });
  }
  ~Flooder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t Sent() const { return sent_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

class HostileCaller : public ::testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeSampleBoard(bbs.path));
    ASSERT_TRUE(Records(
        {"set", (bbs.path / "PCEDOOR.DA1").string(), "--type", "dropfile", "localLogon=no"}));
  }
  DoorRun Run(std::vector<std::string> env = {}) const {
    DoorRun run{bbs.path, {"-N1"}};
    env.push_back("PCEXPRESS=" + bbs.path.string());
    env.push_back("VPC_COM1=tcp-listen:127.0.0.1:0" + std::string(GetParam().lineOptions));
    env.push_back("VPC_PORT_FILE=" + (bbs.path / "port").string());
    env.push_back("VPC_LOG=" + (bbs.path / "node.log").string());
    env.push_back("VPC_MONITOR=" + (bbs.path / "mon").string());
    run.env = env;
    run.holdStdin = true;
    run.timeoutSeconds = 40;
    return run;
  }
  // Whether the door has ended (left unreaped for RunDoor).
  static bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  // Dials the door, waits for its key wait, then floods it while `during` runs and until
  // the door ends; endedUnderFlood tells whether it ended before the flood stopped.
  void Flood(pid_t pid, const std::function<void(pid_t)>& during) {
    int fd = DialPublishedPort(bbs.path / "port");
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, kKeyWaitPrompt, 30, &got)) << got;
    Flooder flooder(fd, GetParam());
    ASSERT_TRUE(WaitUntil([&] { return flooder.Sent() > (256u << 10); }, 20))
        << "the door did not take the flood";
    during(pid);
    endedUnderFlood = WaitUntil([&] { return Ended(pid); }, 20);
    flooder.Stop();
    close(fd);
  }
  std::string Log() const { return ReadFile(bbs.path / "node.log"); }
  static bool Has(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
  }

  TempFolder bbs;
  bool endedUnderFlood = false;
};

TEST_P(HostileCaller, SigtermEndsTheCallWith99AndWritesTheRecordBack) {
  auto before = fs::last_write_time(bbs.path / "PCEDOOR.DA1");
  DoorRun run = Run();
  run.whileRunning = [&](pid_t pid, int) { Flood(pid, [](pid_t p) { kill(p, SIGTERM); }); };
  DoorResult r = RunDoor(run);
  ASSERT_TRUE(endedUnderFlood) << "the door did not act on SIGTERM\n" << Log();
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 99) << Log();
  EXPECT_TRUE(Has(Log(), "end: ErrorLevel 99")) << Log();
  EXPECT_GT(fs::last_write_time(bbs.path / "PCEDOOR.DA1"), before) << "the record was not written";
}

TEST_P(HostileCaller, InactivityStillEndsTheCall) {
  // Three minutes of the door's time in three seconds.
  DoorRun run = Run({"VPC_CLOCK_RATE=60"});
  run.whileRunning = [&](pid_t pid, int) { Flood(pid, [](pid_t) {}); };
  DoorResult r = RunDoor(run);
  ASSERT_TRUE(endedUnderFlood) << "the inactivity limit did not end the call\n" << Log();
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << Log();
  EXPECT_TRUE(Has(Log(), "end: ErrorLevel 0 (inactivity)")) << Log();
}

TEST_P(HostileCaller, TheSysopsToolStillGetsTheScreen) {
  DoorRun run = Run();
  std::string screen;
  int status = -1;
  run.whileRunning = [&](pid_t pid, int) {
    Flood(pid, [&](pid_t p) {
      std::string cmd = "VPC_MONITOR='" + (bbs.path / "mon").string() +
                        "' " VELKAN_BINARY_DIR "/velkan screen 1 2>&1";
      FILE* tool = popen(cmd.c_str(), "r");
      ASSERT_NE(tool, nullptr);
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, tool)) > 0) screen.append(buf, n);
      status = pclose(tool);
      kill(p, SIGTERM);
    });
  };
  DoorResult r = RunDoor(run);
  EXPECT_EQ(status, 0) << screen;
  EXPECT_TRUE(Has(screen, kKeyWaitPrompt)) << screen;
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 99);
}

INSTANTIATE_TEST_SUITE_P(Floods, HostileCaller, ::testing::ValuesIn(kFloods),
                         testsupport::CaseName());

// The sysop's keys from the monitor go ahead of whatever the caller has sent, keys
// (NULs, which the key wait passes over) included.
class SysopFirst : public HostileCaller {};

TEST_P(SysopFirst, AltHFromTheMonitorHangsUpDuringTheFlood) {
  DoorRun run = Run();
  int status = -1;
  run.whileRunning = [&](pid_t pid, int) {
    Flood(pid, [&](pid_t) {
      std::string cmd = "VPC_MONITOR='" + (bbs.path / "mon").string() +
                        "' " VELKAN_BINARY_DIR "/velkan key 1 M-h >/dev/null 2>&1";
      status = std::system(cmd.c_str());
    });
  };
  DoorResult r = RunDoor(run);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(endedUnderFlood) << "Alt+H waited behind the caller's flood\n" << Log();
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(Has(Log(), "(the sysop's hang-up, Alt+H)")) << Log();
}

const FloodCase kSysopFloods[] = {
    {"Nul", "", "", std::string(1, '\0')},
    {"NulOnTelnet", ",telnet", "", std::string(1, '\0')},
    {"TelnetNop", ",telnet", "", "\xff\xf1"},
    {"Utf8Unfinished", ",utf8", "", "\xe2\x80"},
};
INSTANTIATE_TEST_SUITE_P(Floods, SysopFirst, ::testing::ValuesIn(kSysopFloods),
                         testsupport::CaseName());

}  // namespace
}  // namespace e2e
