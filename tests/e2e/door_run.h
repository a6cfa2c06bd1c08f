// Running the built door as the BBS would: in a folder of its own, with switches, an
// environment and keys on standard input; the exit code, standard output and the
// final local screen come back.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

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

struct DoorResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string out;     // standard output
  std::string screen;  // the dump's text rows
};

struct DoorRun {
  fs::path folder;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, added to a clean VPC_-free environment
  std::string keys;              // standard input; none: an empty pipe held open
  bool holdStdin = false;        // keep standard input open (no end of input)
  int stdoutFd = -1;             // the door's standard output instead of a file (out stays empty)
  int timeoutSeconds = 60;
  // Called in the child just before the door starts (limits, say).
  std::function<void()> inChild;
  // Called with the child's pid and its standard input while it runs.
  std::function<void(pid_t, int)> whileRunning;
};

inline DoorResult RunDoor(const DoorRun& run) {
  DoorResult r;
  fs::path outFile = run.folder / ".door_stdout";
  fs::path dumpFile = run.folder / ".door_screen";
  fs::remove(dumpFile);
  int in[2];
  if (pipe(in) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int out = run.stdoutFd >= 0 ? run.stdoutFd
                                : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    if (out != 1) close(out);
    if (chdir(run.folder.c_str()) != 0) _exit(126);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "VPC_CONSOLE=headless",
                                     "VPC_SCREEN_DUMP=" + dumpFile.string()};
    // The sanitizers' settings pass through, so a sanitized build is checked the same way.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = getenv(name)) envs.push_back(std::string(name) + "=" + v);
    for (const auto& e : run.env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
    std::vector<std::string> argsCopy = run.args;
    std::vector<char*> argv = {door.data()};
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (run.inChild) run.inChild();
    execve(door.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  if (!run.keys.empty()) {
    ssize_t n = write(in[1], run.keys.data(), run.keys.size());
    (void)n;
  }
  if (!run.holdStdin) close(in[1]);
  if (run.whileRunning) run.whileRunning(pid, in[1]);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeoutSeconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (run.holdStdin) close(in[1]);
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = ReadFile(outFile);
  std::string dump = ReadFile(dumpFile);
  size_t cut = dump.find("\n--\n");
  r.screen = cut == std::string::npos ? dump : dump.substr(0, cut + 1);
  return r;
}

}  // namespace e2e
