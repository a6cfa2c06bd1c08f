// The hayes tool against the virtual modem line, run as a sysop runs it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

namespace fs = std::filesystem;

namespace {

// Runs the built hayes binary as a child process and compares its exit status and its standard
// output with what is expected. The modem line behind COM1 comes from environment variables that
// the fixture sets in the child. Run covers the tests where the tool dials out or fails, and it is
// Start followed by Finish. The test that calls in from outside needs the two halves apart: it
// starts the tool, learns the modem's port from a file, connects, and only then waits for the
// exit.
const std::string tool = VELKAN_BINARY_DIR "/hayes";

struct ToolRun {
  int status;
  std::string out;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back. No test accepts on this socket: the kernel completes a connection
// from the listen backlog, which is enough for the tool's dial to succeed.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

class HayesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hayes_tool_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // A failed ASSERT between Start and Finish leaves the child running. It is killed and reaped
    // before the folder goes, so it cannot write there during the removal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Starts the tool with COM1 behind the given line; Finish waits for it.
  void Start(const std::string& com1, const std::vector<std::string>& args) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // These are set after the fork, so the test process keeps its own environment. Whatever a
      // test sets before Start is inherited by the child as well.
      setenv("VPC_COM1", com1.c_str(), 1);
      setenv("VPC_CLOCK_RATE", "5", 1);
      setenv("VPC_PORT_FILE", (dir / "port").c_str(), 1);
      unsetenv("VPC_CONSOLE");
      std::string out = (dir / "out").string();
      freopen(out.c_str(), "w", stdout);
      freopen("/dev/null", "r", stdin);
      std::vector<char*> argv{const_cast<char*>(tool.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(tool.c_str(), argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
      // the test process, and 127 then shows up as the tool's status.
      _exit(127);
    }
  }
  ToolRun Finish() {
    int status = 0;
    waitpid(pid, &status, 0);
    // The process is reaped and its number may be reused, so TearDown must not signal it.
    // Resetting it also lets one test call Run several times.
    pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir / "out")};
  }
  ToolRun Run(const std::string& com1, const std::vector<std::string>& args) {
    Start(com1, args);
    return Finish();
  }
  // The port a tcp-listen line behind the tool's modem listens on.
  int ListeningPort() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::string text = Slurp(dir / "port");
      // The closing newline shows that the number is complete; without this check a half-written
      // "51" of "51234" would pass for a port. The result is 0 when nothing arrives within 10
      // seconds.
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  fs::path dir;
  pid_t pid = -1;
};

TEST_F(HayesTool, EachItemGetsItsLine) {
  int port = 0;
  int server = Listen(&port);
  ToolRun r =
      Run("modem:none", {"Z", "E0", "&C1", "V0", "V1", "D" + std::to_string(port), "+++", "H0"});
  close(server);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string p = std::to_string(port);
  EXPECT_EQ(r.out,
            "Z -> \"OK\" OK, LastPortError 0\n"
            "E0 -> \"OK\" OK, LastPortError 0\n"
            "&C1 -> \"OK\" OK, LastPortError 0\n"
            "V0 -> \"0\" OK, LastPortError 0\n"
            "V1 -> \"OK\" OK, LastPortError 0\n"
            "D" +
                p +
                " -> \"CONNECT 115200\" CONNECT, LastPortError 9941, speed 115200, "
                "error correction no\n"
                "+++ -> \"OK\" OK, LastPortError 0\n"
                "H0 -> \"OK\" OK, LastPortError 0\n");
}

TEST_F(HayesTool, FailedCallsAreAnswersToo) {
  int port = 0;
  // Closing the listener at once leaves a port number where nobody listens, so the connection is
  // refused and the modem says BUSY. The plain number 5551234 gives NO ANSWER, and after X0 the
  // same number gives NO CARRIER.
  close(Listen(&port));
  ToolRun r = Run("modem:none", {"D" + std::to_string(port), "D5551234", "X0", "D5551234"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string p = std::to_string(port);
  EXPECT_EQ(r.out, "D" + p +
                       " -> \"BUSY\" BUSY, LastPortError 19945\n"
                       "D5551234 -> \"NO ANSWER\" NO ANSWER, LastPortError 19947\n"
                       "X0 -> \"OK\" OK, LastPortError 0\n"
                       "D5551234 -> \"NO CARRIER\" NO CARRIER, LastPortError 19943\n");
}

TEST_F(HayesTool, ACallerRingsAndIsAnswered) {
  Start("modem:tcp-listen:127.0.0.1:0", {"A", "+++", "H0"});
  int port = ListeningPort();
  ASSERT_NE(port, 0);
  // A caller who came before ATA would ring first, and the ring could be read as the
  // answer; the modem waits 10 s of real time for a caller after ATA at this clock rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int caller = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The tool has ended by the time the caller reads. What it sent waits in the socket's buffer,
  // and the closed line makes recv return 0 and end the loop below.
  ToolRun r = Finish();
  char buf[64];
  std::string got;
  for (ssize_t n; (n = recv(caller, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  close(caller);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "A -> \"CONNECT 115200\" CONNECT, LastPortError 9941, speed 115200, "
            "error correction no\n"
            "+++ -> \"OK\" OK, LastPortError 0\n"
            "H0 -> \"OK\" OK, LastPortError 0\n");
  EXPECT_EQ(got, "+++") << "the escape reached the caller, then the line was hung up";
}

TEST_F(HayesTool, TheFossilDriverGivesTheSameAnswers) {
  int port = 0;
  int server = Listen(&port);
  ToolRun r = Run("modem:none", {"-f", "Z", "V0", "V1", "D" + std::to_string(port), "+++", "H0"});
  close(server);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Z -> \"OK\" OK, LastPortError 0\n"
            "V0 -> \"0\" OK, LastPortError 0\n"
            "V1 -> \"OK\" OK, LastPortError 0\n"
            "D" +
                std::to_string(port) +
                " -> \"CONNECT 115200\" CONNECT, LastPortError 9941, "
                "speed 115200, error correction no\n"
                "+++ -> \"OK\" OK, LastPortError 0\n"
                "H0 -> \"OK\" OK, LastPortError 0\n");
}

TEST_F(HayesTool, WithoutTheResidentFossilDriverMinusFCannotOpen) {
  // Start does not touch this variable, so the child inherits it from here. It is unset again
  // straight after the run so that later tests in this process find the driver present.
  setenv("VPC_FOSSIL", "off", 1);
  ToolRun r = Run("modem:none", {"-f", "Z"});
  unsetenv("VPC_FOSSIL");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("hayes: COM1 does not open (LastPortError ", 0), 0u) << r.out;
}

TEST_F(HayesTool, NoAnswerOrABadItemExitsWithOne) {
  // Start gives a line to COM1 only, so on port 2 the reset gets no response. The bad items after
  // it are still reported one by one, and the exit status is 1 for the whole run.
  ToolRun r = Run("modem:none", {"-p", "2", "Z", "K", "D0123"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Z -> \"\" no response, LastPortError 12923\n"
            "K -> not a command of the modem table\n"
            "D0123 -> the number cannot be sent as given\n");
}

TEST_F(HayesTool, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  const Case cases[] = {
      {{}, "hayes: no items"},
      {{"-p", "9", "Z"}, "hayes: -p takes a port from 1 to 8"},
      {{"-x", "Z"}, "hayes: unknown option"},
  };
  for (const auto& c : cases) {
    ToolRun r = Run("modem:none", c.args);
    EXPECT_EQ(r.status, 1) << c.first;
    EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
  }
}

}  // namespace
