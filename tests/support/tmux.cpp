/*
 * Runs a command in a tmux server of its own and drives it through shell command lines. The screen
 * is read as text by polling, and the command's exit code arrives through a status file in the
 * session's temporary folder. Start comes before keys, captures and waits; the destructor stops
 * the server and removes the folder.
 */
#include "tests/support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Together with the process id this gives sessions distinct socket names, also across test
// processes running side by side.
std::atomic<int> sessionCounter{0};

std::string Run(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// Inside single quotes only the quote itself is special, so it closes, escapes and reopens them:
// it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

bool TmuxAvailable() {
  return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

TmuxSession::TmuxSession() {
  socket_ = "velkan-" + std::to_string(getpid()) + "-" + std::to_string(sessionCounter++);
  char tmpl[] = "/tmp/velkan-tmux-XXXXXX";
  if (char* d = mkdtemp(tmpl)) dir_ = d;
}

TmuxSession::~TmuxSession() {
  Kill();
  if (!dir_.empty()) std::system(("rm -rf " + ShellQuote(dir_)).c_str());
}

std::string TmuxSession::Tmux(const std::string& args) {
  // UTF-8 throughout, and no user configuration.
  return Run("LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_ + " " + args + " 2>/dev/null");
}

bool TmuxSession::Start(const std::string& command, int cols, int rows) {
  std::string status = dir_ + "/status";
  // The code is written to a second file and renamed, so WaitForExit cannot read it half written.
  // The sleep keeps the pane open, and its last screen readable, after the command ends.
  std::string script = "cd " + ShellQuote(dir_) + "; " + command + "; echo $? > " +
                       ShellQuote(status) + ".tmp; mv " + ShellQuote(status) + ".tmp " +
                       ShellQuote(status) + "; sleep 600";
  // Two layers of quoting: the shell started by popen strips the outer one, and the shell that
  // tmux starts strips the inner.
  std::string args = "new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                     " -e LC_ALL=C.UTF-8 -e TERM=tmux-256color " +
                     ShellQuote("sh -c " + ShellQuote(script));
  // The server reads default-terminal before the pane starts.
  Run("LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_ +
      " start-server \\; set -g default-terminal tmux-256color \\; " + args + " 2>/dev/null");
  for (int i = 0; i < 40; ++i) {
    if (std::system(("tmux -L " + socket_ + " has-session 2>/dev/null").c_str()) == 0) {
      started_ = true;
      return true;
    }
    Pause();
  }
  return false;
}

void TmuxSession::SendKeys(const std::vector<std::string>& keys) {
  std::string args = "send-keys -t 0";
  for (const auto& k : keys) args += " " + ShellQuote(k);
  Tmux(args);
}

void TmuxSession::SendText(const std::string& text) {
  // With -l the text is typed literally, so "Enter" is five letters and not the key.
  Tmux("send-keys -t 0 -l " + ShellQuote(text));
}

std::string TmuxSession::Capture(bool colours, bool history) {
  return Tmux(std::string("capture-pane -p -t 0") + (colours ? " -e" : "") +
              (history ? " -S -" : ""));
}

bool TmuxSession::WaitFor(const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (Capture().find(text) != std::string::npos) return true;
    Pause();
  }
  return false;
}

int TmuxSession::WaitForExit(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(dir_ + "/status");
    int code;
    // A file that is not there yet fails the extraction and leads to another try; -1 means time
    // ran out.
    if (f >> code) return code;
    Pause();
  }
  return -1;
}

void TmuxSession::Resize(int cols, int rows) {
  Tmux("resize-window -t 0 -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

void TmuxSession::Kill() {
  // Makes a second call harmless, as when the destructor follows an explicit Kill.
  if (!started_) return;
  Tmux("kill-server");
  started_ = false;
}

}  // namespace testsupport
