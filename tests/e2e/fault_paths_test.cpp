// The built door on the ways out a BBS meets when things go wrong: records held or cut
// short, signals, a caller who stops reading, a line whose far end is gone. Each ends
// with the door's own exit code and the records as they should be, never with a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/door_run.h"

namespace e2e {
namespace {

constexpr char kReport[] = "The top uploader is: ";

class FaultPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + bbs.path.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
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

// Connects to the port the door published, waiting for it; -1 when none came.
int Dial(const fs::path& portFile) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string port;
  while (std::chrono::steady_clock::now() < deadline) {
    port = ReadFile(portFile);
    if (!port.empty() && port.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (port.empty()) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the report is out
    before = ResidentKib(pid);
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += "\xff\xfb\xc8";  // IAC WILL 200
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (sent < (48u << 20) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = send(fd, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    }
    after = ResidentKib(pid);
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);  // the key that ends the report
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(fd);
  };
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  ASSERT_GT(before, 0);
  std::printf("flood of %zu MiB: resident %ld KiB before, %ld KiB after\n", sent >> 20, before,
              after);
  EXPECT_GE(sent, 16u << 20) << "the door took the flood too slowly to tell";
  EXPECT_LT(after - before, 16 * 1024) << "after " << (sent >> 20) << " MiB of offers";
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
