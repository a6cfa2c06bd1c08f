// A real terminal for end-to-end tests: a command in a detached tmux session of its
// own server (one socket per session, so tests may run in parallel).
#pragma once
#include <string>
#include <vector>

namespace testsupport {

bool TmuxAvailable();

class TmuxSession {
 public:
  TmuxSession();
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Runs command (a shell command line) in a new session of cols x rows. The pane
  // stays after the command ends so its last screen can still be read.
  bool Start(const std::string& command, int cols = 80, int rows = 25);
  // tmux key names ("F1", "M-x", "Enter", "S-Up") or literal text.
  void SendKeys(const std::vector<std::string>& keys);
  void SendText(const std::string& text);
  // The pane's text; with colours, the SGR sequences too; with history, the lines that
  // scrolled or were cleared off it first.
  std::string Capture(bool colours = false, bool history = false);
  // Waits (bounded) until the pane shows text.
  bool WaitFor(const std::string& text, int timeoutMs = 10000);
  // Waits (bounded) until the command has ended; its exit status, or -1.
  int WaitForExit(int timeoutMs = 10000);
  void Kill();
  // Makes the terminal this size, as a user dragging its window would.
  void Resize(int cols, int rows);

  // A scratch folder of the session's own, removed with it.
  const std::string& Dir() const { return dir_; }

 private:
  std::string Tmux(const std::string& args);
  std::string socket_;
  std::string dir_;
  bool started_ = false;
};

// Quotes a text for sh.
std::string ShellQuote(const std::string& s);

}  // namespace testsupport
