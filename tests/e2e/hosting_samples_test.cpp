// The shipped systemd unit and inetd line, run by the real launchers on loopback with the
// built programs in place of the installed ones: a telnet caller gets the report, and its
// key ends the call with 0 and the drop file written back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/caller.h"
#include "tests/e2e/door_run.h"
#include "tests/support/missing_tool.h"

namespace {

using e2e::Clock;
namespace fs = std::filesystem;

constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";

std::string ReadAll(const fs::path& p) {
  return e2e::ReadFile(p);
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A port nobody listens on now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnelix_launch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The door folder as the sample README has the sysop make it, and the log's folder.
    ASSERT_TRUE(e2e::MakeSampleBoard(dir / "door"));
    fs::create_directories(dir / "log");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "launcher:\n" << ReadAll(dir / "launcher.out") << ReadAll(Log());
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // A sample's text with the installed places swapped for the test's.
  std::string Localised(const std::string& text) {
    std::string s = text;
    for (const char* program : {"bbsbridge", "tarnelix"})
      s = Replace(s, std::string("/usr/bin/") + program,
                  std::string(VELKAN_BINARY_DIR) + "/" + program);
    s = Replace(s, "/var/lib/tarnelix", (dir / "door").string());
    s = Replace(s, "/var/log/tarnelix", (dir / "log").string());
    s = Replace(s, "/run/tarnelix/%i", (dir / "run").string());
    s = Replace(s, "/run/velkan", (dir / "run").string());
    return Replace(s, "/etc/tarnelix/", std::string(VELKAN_SOURCE_DIR) + "/samples/hosting/");
  }
  std::string Sample(const std::string& name) {
    return ReadAll(fs::path(VELKAN_SOURCE_DIR) / "samples" / "hosting" / name);
  }

  void Launch(const std::vector<std::string>& argv) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int out = open((dir / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }

  // Dials until the launcher listens, then calls as a telnet caller at a UTF-8 terminal
  // and presses a key after the report.
  void Call(int port) {
    host::Caller caller;
    caller.ShowUtf8(true);
    std::string err;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!caller.Connect("127.0.0.1:" + std::to_string(port), true, &err)) {
      ASSERT_LT(Clock::now(), deadline) << err << "\n" << ReadAll(dir / "launcher.out");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30))
        << caller.Screen().Text() << ReadAll(dir / "launcher.out") << ReadAll(Log());
    EXPECT_TRUE(caller.Screen().Contains("The top uploader is: Ulf Uploadson"));
    ASSERT_TRUE(caller.Send("x"));
    EXPECT_TRUE(caller.WaitForClose(30)) << "the call ends with the door";
    // The log line comes from the bridge after the door's end.
    deadline = Clock::now() + std::chrono::seconds(10);
    while (ReadAll(Log()).find("bridge: the door ended with") == std::string::npos &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  fs::path Log() { return dir / "log" / "door.log"; }

  // ErrorLevel 0: a drop file that could not be written back would have ended the door
  // with its runtime error instead.
  void ExpectEndedWell() {
    std::string log = ReadAll(Log());
    EXPECT_NE(log.find("COM1: caller's terminal: UTF-8"), std::string::npos) << log;
    EXPECT_NE(log.find("end: ErrorLevel 0 (normal end, the caller's key)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("bridge: the door ended with 0"), std::string::npos) << log;
  }

  fs::path dir;
  pid_t pid = -1;
};

// The unit's command, its environment and its folders, one connection an instance.
TEST_F(Launcher, SystemdSocketActivationRunsTheSampleUnit) {
  if (std::system("command -v systemd-socket-activate >/dev/null 2>&1") != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs systemd-socket-activate (scripts/install-deps.sh --hosting)");
  std::string unit = Sample("tarnelix@.service");
  EXPECT_NE(Sample("tarnelix.socket").find("Accept=yes"), std::string::npos);
  std::string exec, environment;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
    if (line.rfind("Environment=", 0) == 0) environment += " " + line.substr(12);
    if (line.rfind("StateDirectory=", 0) == 0) {
      EXPECT_EQ(line, "StateDirectory=tarnelix");
    }
    if (line.rfind("LogsDirectory=", 0) == 0) {
      EXPECT_EQ(line, "LogsDirectory=tarnelix");
    }
  }
  ASSERT_FALSE(exec.empty());
  EXPECT_NE(exec.find("--door-dir /var/lib/tarnelix"), std::string::npos)
      << "the door folder is the unit's state directory";
  int port = FreePort();
  std::vector<std::string> argv = {"systemd-socket-activate", "--accept", "-l",
                                   "127.0.0.1:" + std::to_string(port)};
  for (const auto& e : Words(Localised(environment))) argv.insert(argv.end(), {"-E", e});
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (getenv(name)) argv.insert(argv.end(), {"-E", name});
  for (const auto& w : Words(Localised(exec))) argv.push_back(w);
  Launch(argv);
  Call(port);
  ExpectEndedWell();
}

// The sample's line in inetd's own file, on a loopback port, run as the user running the
// test rather than the tarnelix user the sample makes.
TEST_F(Launcher, InetdRunsTheSampleLine) {
  if (access("/usr/sbin/inetd", X_OK) != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs openbsd-inetd (scripts/install-deps.sh --hosting)");
  std::string line;
  std::istringstream lines(Sample("inetd.conf"));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l[0] != '#') line = l;
  std::vector<std::string> fields = Words(Localised(line));
  ASSERT_GE(fields.size(), 7u) << line;
  EXPECT_EQ(fields[0], "tarnelix");
  EXPECT_EQ(fields[4], "tarnelix") << "the user the sample's comments make";
  int port = FreePort();
  fields[0] = "127.0.0.1:" + std::to_string(port);
  fields[4] = getpwuid(getuid())->pw_name;
  std::string conf;
  for (const auto& f : fields) conf += f + " ";
  std::ofstream(dir / "inetd.conf") << conf << "\n";
  Launch({"/usr/sbin/inetd", "-d", (dir / "inetd.conf").string()});
  Call(port);
  ExpectEndedWell();
}

}  // namespace
