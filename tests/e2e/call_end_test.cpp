// The end of a remote call loses nothing: a slow caller who types ahead during a long
// screen gets every byte the door sent, and the connection ends in order (FIN), not with
// a reset that throws the queued bytes away; on tcp-listen, on an inherited socket the
// door holds alone or leaves up, and through the bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/door_run.h"

namespace e2e {
namespace {

// kFdOwns: the door on fd:3,owns, the only holder (run straight from inetd). kFdLeftUp:
// on fd:3 while the BBS keeps its copy. kBridgeOwns: the bridge with --owns-connection.
enum class Via { kTcpListen, kBridge, kBridgeOwns, kFdOwns, kFdLeftUp };

struct EndCase {
  const char* name;
  Via via;
  size_t keys;  // typed at the start, while the screen comes
  // Between reads of 2 KB: 2 ms is a slow modem caller who still reads the screen in a
  // second; 80 ms one who reads steadily for about 9 s.
  int pauseMillis = 2;
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr int kDemoLines = 3000;
const std::string kDemoLine = "#" + std::string(76, '=') + "#";

int Listen(int* port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return l;
}

class CallEnd : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeSampleBoard(bbs.path));
    ASSERT_TRUE(
        Records({"set", (bbs.path / "PCEDOOR.DA1").string(), "--type", "dropfile", "localLogon=no",
                 "comPortNumber=1", "commDriverType=0", "connectBaud=38400"}));
    std::string demo;
    for (int i = 0; i < kDemoLines; ++i) demo += kDemoLine + "\r\n";
    WriteFile(bbs.path / "DEMO.ANS", demo);
    WriteFile(bbs.path / "DEMO.ASC", demo);
  }

  // The BBS of a DOOR32.SYS call: it accepts the caller, hands the connection to the
  // bridge as descriptor 3 and lets go of its own copy, as a socket unit does.
  pid_t StartBridge(int connection, bool owns) {
    WriteFile(bbs.path / "DOOR32.SYS",
              "2\r\n3\r\n38400\r\nTest BBS\r\n7\r\nSlow Caller\r\nslow\r\n50\r\n45\r\n1\r\n1\r\n");
    std::vector<std::string> args = {std::string(VELKAN_BINARY_DIR) + "/bbsbridge",
                                     "--door-dir",
                                     bbs.path.string(),
                                     (bbs.path / "DOOR32.SYS").string(),
                                     "--",
                                     std::string(VELKAN_BINARY_DIR) + "/tarnelix"};
    if (owns) args.insert(args.begin() + 1, "--owns-connection");
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "VPC_CONSOLE=headless"};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = getenv(name)) envs.push_back(std::string(name) + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (connection == 3)
        fcntl(3, F_SETFD, 0);
      else
        dup2(connection, 3);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(null);
    return pid;
  }

  TempFolder bbs;
};

TEST_P(CallEnd, TheSlowCallerGetsEverythingAndAnOrderlyEnd) {
  const EndCase& c = GetParam();
  int caller = -1;
  std::string got;
  DoorProcess door;
  pid_t bridge = -1;
  int bbsCopy = -1;  // kFdLeftUp: the BBS's own copy of the connection
  bool viaBridge = c.via == Via::kBridge || c.via == Via::kBridgeOwns;
  DoorRun run{bbs.path, {"-N1"}};
  if (c.via == Via::kTcpListen) {
    run.env = {"PCEXPRESS=" + bbs.path.string(), "VPC_COM1=tcp-listen:127.0.0.1:0",
               "VPC_PORT_FILE=" + (bbs.path / "port").string()};
    ASSERT_TRUE(door.Start(run));
    caller = DialPublishedPort(bbs.path / "port", 4096);
  } else {
    int port = 0;
    int listener = Listen(&port);
    ASSERT_GE(listener, 0);
    caller = DialPort(port, 4096);
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(connection, 0);
    if (viaBridge) {
      bridge = StartBridge(connection, c.via == Via::kBridgeOwns);
    } else {
      run.env = {"PCEXPRESS=" + bbs.path.string(),
                 std::string("VPC_COM1=fd:3") + (c.via == Via::kFdOwns ? ",owns" : "")};
      run.inChild = [connection] {
        if (connection == 3)
          fcntl(3, F_SETFD, 0);
        else
          dup2(connection, 3);
      };
      ASSERT_TRUE(door.Start(run));
    }
    if (c.via == Via::kFdLeftUp)
      bbsCopy = connection;
    else
      close(connection);
  }
  ASSERT_GE(caller, 0);
  // The keys go while the screen comes; the first one ends the report.
  std::string keys(c.keys, 'k');
  for (size_t sent = 0; sent < keys.size();) {
    ssize_t n = send(caller, keys.data() + sent, std::min<size_t>(100, keys.size() - sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += size_t(n);
    char buf[512];
    ssize_t n2 = read(caller, buf, sizeof buf);  // a little of the screen meanwhile
    if (n2 > 0) got.append(buf, size_t(n2));
  }
  StreamEnd end = StreamEnd::kTimedOut;
  int code = -1;
  auto start = std::chrono::steady_clock::now();
  if (c.via == Via::kFdLeftUp) {
    // The door leaves the connection up: it ends once the caller has what it sent, so
    // nothing of it is left in the queue for the BBS's close to lose.
    std::thread reader(
        [&] { end = ReadToEnd(caller, 90, &got, 2048, std::chrono::milliseconds(c.pauseMillis)); });
    code = door.Wait(90);
    int unsent = -1;
    ioctl(bbsCopy, SIOCOUTQ, &unsent);
    EXPECT_EQ(unsent, 0) << "the door ended with its screen still queued";
    // The BBS ends the call in order.
    shutdown(bbsCopy, SHUT_WR);
    reader.join();
    close(bbsCopy);
  } else {
    end = ReadToEnd(caller, 90, &got, 2048, std::chrono::milliseconds(c.pauseMillis));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (c.via == Via::kTcpListen || c.via == Via::kFdOwns) {
    code = door.Wait(30);
  } else if (viaBridge) {
    int status = 0;
    waitpid(bridge, &status, 0);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(caller);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(end, StreamEnd::kFin) << (end == StreamEnd::kReset ? "reset" : "no end");
  size_t lines = 0;
  for (size_t at = 0; (at = got.find(kDemoLine, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, size_t(kDemoLines));
  EXPECT_NE(got.find("The top downloader is: "), std::string::npos);
  EXPECT_NE(got.find(kKeyWaitPrompt), std::string::npos) << "the closing text never came";
  // The steady reader's case holds only when the reading took long enough to matter.
  if (c.pauseMillis >= 80) {
    EXPECT_GE(seconds, 8.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CallEnd,
    ::testing::Values(EndCase{"TcpListen100Keys", Via::kTcpListen, 100},
                      EndCase{"TcpListenPasteBeyondTheBuffers", Via::kTcpListen, 20000},
                      EndCase{"Bridge100Keys", Via::kBridge, 100},
                      EndCase{"BridgeOwns100Keys", Via::kBridgeOwns, 100},
                      EndCase{"FdOwns100Keys", Via::kFdOwns, 100},
                      EndCase{"FdOwnsSteadyReaderFor8s", Via::kFdOwns, 100, 80},
                      EndCase{"BridgeOwnsSteadyReaderFor8s", Via::kBridgeOwns, 100, 80},
                      EndCase{"FdLeftUpSteadyReaderFor8s", Via::kFdLeftUp, 100, 80}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
