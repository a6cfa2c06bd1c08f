// Running the built door as the BBS would: the sample board in a folder of its own, the
// door with switches, an environment and keys on standard input, the port or pty it
// publishes, and waits on what it writes (its output, its node log) instead of sleeps.
// The exit code, standard output and the final local screen come back.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A temporary folder, removed at the end.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/tarnelix_e2e_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // The folder as DOS sees it on drive C:, which is the host's root.
  std::string Dos(bool closingSlash = true) const {
    std::string d = "C:" + path.string();
    for (char& c : d)
      if (c == '/') c = '\\';
    return closingSlash ? d + "\\" : d;
  }
};

// Runs the records tool: records <args...>. True on success.
inline bool Records(const std::vector<std::string>& args) {
  std::string cmd = std::string(VELKAN_BINARY_DIR) + "/records";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The sample board (node 1's drop file and configuration, BBS.DAT, the display screens)
// made in a folder from the forms in samples/, as the demo makes it. True on success.
inline bool MakeSampleBoard(const fs::path& dir) {
  std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                     VELKAN_BINARY_DIR + "/records '" + dir.string() + "' >/dev/null";
  return std::system(make.c_str()) == 0;
}

// Until `done` holds or the time is up; true when it held.
inline bool WaitUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Until the file holds the text (the door's output, its node log); true when it did.
inline bool WaitForText(const fs::path& file, const std::string& text, double seconds = 20) {
  return WaitUntil([&] { return ReadFile(file).find(text) != std::string::npos; }, seconds);
}

// Until the file holds a whole line (a published port or pty name): the line without
// its end, empty when none came.
inline std::string WaitForLine(const fs::path& file, double seconds = 20) {
  std::string s;
  WaitUntil(
      [&] {
        s = ReadFile(file);
        return !s.empty() && s.back() == '\n';
      },
      seconds);
  if (s.empty() || s.back() != '\n') return "";
  s.pop_back();
  return s;
}

// Connects to a loopback port; -1 when no one answers. A receive buffer of
// `receiveBuffer` bytes (0: the system's) makes a slow caller.
inline int DialPort(int port, int receiveBuffer = 0) {
  return testsupport::DialLoopback(port, receiveBuffer);
}

// Connects to the loopback port the door published in `portFile`; -1 when none came.
inline int DialPublishedPort(const fs::path& portFile, int receiveBuffer = 0) {
  std::string port = WaitForLine(portFile);
  return port.empty() ? -1 : DialPort(std::atoi(port.c_str()), receiveBuffer);
}

// Whether the process sits blocked in the machine's idle wait (ppoll) right now.
inline bool InIdleWait(pid_t pid) {
  std::string call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  long number = call.empty() || call.rfind("running", 0) == 0 ? -1 : std::atol(call.c_str());
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Until the door has sat in its idle wait for a good while on end: a local door does
// that first in its key wait, a door with a caller when it has nothing left to send. The
// machine wakes for each clock tick, so a lone busy look does not count against it.
inline bool WaitForIdle(pid_t pid, double seconds = 30) {
  int idle = 0, busy = 0;
  return WaitUntil(
      [&] {
        if (InIdleWait(pid)) {
          ++idle;
          busy = 0;
        } else if (++busy > 1) {
          idle = 0;
        }
        return idle >= 20;
      },
      seconds);
}

// Reads the descriptor until what came holds the text (the caller's side of the
// door's output); true when it did. What came is added to `got`.
inline bool ReadUntil(int fd, const std::string& text, double seconds, std::string* got) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (got->find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return false;
    if (n > 0) got->append(buf, size_t(n));
  }
  return true;
}

// How a connection ended for the reader at its end.
enum class StreamEnd { kFin, kReset, kTimedOut };

// Reads the descriptor until its end or the time is up; what came is added to `got`.
// A connection that the far side closed in order ends with kFin; one it reset (its
// queued bytes thrown away) with kReset. A slow reader takes `readSize` bytes at a time
// with a pause after each.
inline StreamEnd ReadToEnd(int fd, double seconds, std::string* got = nullptr,
                           size_t readSize = 65536,
                           std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<char> buf(readSize);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n == 0) return StreamEnd::kFin;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? StreamEnd::kReset : StreamEnd::kTimedOut;
    }
    if (got) got->append(buf.data(), size_t(n));
    if (pause.count()) std::this_thread::sleep_for(pause);
  }
  return StreamEnd::kTimedOut;
}

// The start of the door's last line before its key wait, in colour and plain alike.
inline constexpr char kKeyWaitPrompt[] = "Press any key to quit to ";

struct DoorResult {
  int exitCode = -1;  // -1: ended by a signal, or killed at the time-out
  bool timedOut = false;
  std::string out;     // standard output
  std::string err;     // standard error, when asked for
  std::string screen;  // the dump's text rows
};

struct DoorRun {
  fs::path folder;
  std::vector<std::string> args;
  std::string program = "tarnelix";  // a door built beside the tests
  std::vector<std::string> env;      // NAME=value, added to a clean VPC_-free environment
  std::string keys;                  // standard input; none: an empty pipe held open
  bool holdStdin = false;            // keep standard input open (no end of input)
  int stdoutFd = -1;        // the door's standard output instead of a file (out stays empty)
  bool captureErr = false;  // standard error into err rather than the test's own
  int timeoutSeconds = 60;
  std::string tag;  // tells apart the output files of doors run in the same folder
  // Called in the child just before the door starts (limits, say); between fork and exec
  // only async-signal-safe calls belong here: no allocation.
  std::function<void()> inChild;
  // Called with the child's pid and its standard input while it runs.
  std::function<void(pid_t, int)> whileRunning;

  // Where the door's standard output goes (unless stdoutFd is set), and its screen dump.
  fs::path OutFile() const { return folder / (".door_stdout" + tag); }
  fs::path DumpFile() const { return folder / (".door_screen" + tag); }
  fs::path ErrFile() const { return folder / (".door_stderr" + tag); }
  // Until the door's standard output holds the text. Live only where standard output is
  // the caller's line (VPC_COM1=stdio); a headless console prints its screen at the end.
  bool WaitForOutput(const std::string& text, double seconds = 20) const {
    return WaitForText(OutFile(), text, seconds);
  }
};

// The door as a running process. Everything the child needs is made before the fork, so
// the child only duplicates descriptors, changes folder and executes.
class DoorProcess {
 public:
  DoorProcess() = default;
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;
  // The door leads a process group of its own, ended whole here: a failed test (an
  // assertion that returns early, a time-out) leaves neither the door nor a child of it
  // running on.
  ~DoorProcess() {
    if (group_ > 0) kill(-group_, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }

  // Starts the door; false when it could not be forked.
  bool Start(const DoorRun& run) {
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "VPC_CONSOLE=headless"};
    // A run's own dump goes where it says (the harness's would be the one the door sees).
    if (std::none_of(run.env.begin(), run.env.end(),
                     [](const std::string& e) { return e.rfind("VPC_SCREEN_DUMP=", 0) == 0; }))
      envs.push_back("VPC_SCREEN_DUMP=" + run.DumpFile().string());
    // The sanitizers' settings pass through, so a sanitized build is checked the same way.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = getenv(name)) envs.push_back(std::string(name) + "=" + v);
    envs.insert(envs.end(), run.env.begin(), run.env.end());
    std::vector<std::string> args = {std::string(VELKAN_BINARY_DIR) + "/" + run.program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outFile = run.OutFile().string();
    const std::string folder = run.folder.string();
    const std::function<void()>* inChild = run.inChild ? &run.inChild : nullptr;

    fs::remove(run.DumpFile());
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    int out = run.stdoutFd;
    if (out < 0) out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = run.captureErr
                  ? open(run.ErrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                  : -1;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // dup2 clears close-on-exec on the copies the door keeps.
      dup2(in[0], 0);
      dup2(out, 1);
      if (err >= 0) dup2(err, 2);
      if (chdir(folder.c_str()) != 0) _exit(126);
      if (inChild) (*inChild)();
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0) {
      setpgid(pid_, pid_);  // as the child does: whichever runs first
      group_ = pid_;
    }
    close(in[0]);
    if (run.stdoutFd < 0) close(out);
    if (err >= 0) close(err);
    if (pid_ < 0) {
      close(in[1]);
      return false;
    }
    stdin_ = in[1];
    return true;
  }

  pid_t Pid() const { return pid_; }
  int Stdin() const { return stdin_; }
  bool Send(const std::string& keys) const {
    return write(stdin_, keys.data(), keys.size()) == ssize_t(keys.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The door's exit code, -1 when a signal ended it; killed after `seconds`
  // (timedOut set).
  int Wait(double seconds, bool* timedOut = nullptr) {
    if (timedOut) *timedOut = false;
    if (pid_ <= 0) return -1;
    int status = 0;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(-group_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        if (timedOut) *timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
  int stdin_ = -1;
};

inline DoorResult RunDoor(const DoorRun& run) {
  DoorResult r;
  DoorProcess door;
  if (!door.Start(run)) return r;
  if (!run.keys.empty()) door.Send(run.keys);
  int in = door.Stdin();
  if (!run.holdStdin) door.CloseStdin();
  if (run.whileRunning) run.whileRunning(door.Pid(), in);
  bool timedOut = false;
  int code = door.Wait(run.timeoutSeconds, &timedOut);
  r.timedOut = timedOut;
  if (!timedOut) r.exitCode = code;
  r.out = ReadFile(run.OutFile());
  if (run.captureErr) r.err = ReadFile(run.ErrFile());
  std::string dump = ReadFile(run.DumpFile());
  size_t cut = dump.find("\n--\n");
  r.screen = cut == std::string::npos ? dump : dump.substr(0, cut + 1);
  return r;
}

}  // namespace e2e
