/*
 * Switches the machine between the user's terminal and running headless. StartConsole decides by
 * mode, and only once the terminal has started does it send DOS output through the video BIOS and
 * install a waiter that draws before it blocks. StopConsole takes both hooks back before it stops
 * the terminal. KeepStandardOutputLocal redirects the output alone.
 */
#include "host/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "host/poller.h"
#include "host/terminal.h"
#include "pc/cpu.h"
#include "pc/dos.h"

namespace host {

namespace {

// Written the way DOS's console device writes: through the video BIOS teletype.
void StdoutToScreen(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    pc::Registers r;
    r.ah = 0x0E;
    r.al = data[i];
    pc::Intr(0x10, r);
  }
}

class DrawThenWait : public pc::HostWaiter {
 public:
  // With a key pending, a wait of 500000 microseconds is cut to 30000, while one of 10000 stays as
  // it is.
  void WaitForInput(int64_t maxMicros) override {
    RefreshTerminal(false);
    // A lone ESC becomes the Esc key only after a quiet moment; wake up for it.
    if (TerminalKeyPending() && maxMicros > 30000) maxMicros = 30000;
    ThePoller().WaitForInput(maxMicros);
  }
};
DrawThenWait waiter;

}  // namespace

bool ParseConsoleMode(const char* text, ConsoleMode& mode) {
  if (!text) return false;
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (t == "terminal")
    mode = ConsoleMode::Terminal;
  else if (t == "headless")
    mode = ConsoleMode::Headless;
  else if (t == "auto")
    mode = ConsoleMode::Auto;
  else
    return false;
  return true;
}

pc::HostWaiter& ConsoleWaiter() {
  return waiter;
}

bool StartConsole(ConsoleMode mode) {
  if (mode == ConsoleMode::Headless) return false;
  if (mode == ConsoleMode::Auto && !(isatty(0) && isatty(1))) return false;
  if (!StartTerminal()) return false;
  pc::SetStdoutSink(StdoutToScreen);
  pc::SetHostWaiter(&waiter);
  return true;
}

void StopConsole() {
  // Without an active terminal nothing is touched, so a sink set by KeepStandardOutputLocal in a
  // headless run outlives this call.
  if (!TerminalActive()) return;
  pc::SetStdoutSink(nullptr);
  pc::SetHostWaiter(&ThePoller());
  StopTerminal(true);
}

bool ConsoleHasTerminal() {
  return TerminalActive();
}

bool StandardOutputIsOneOf(const std::vector<int>& fds) {
  struct stat out;
  if (fstat(1, &out) != 0) return false;
  for (int fd : fds) {
    struct stat st;
    // Negative and closed descriptors are passed over. Inode numbers are unique only within a
    // device, so both must match.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
      return true;
  }
  return false;
}

void KeepStandardOutputLocal() {
  pc::SetStdoutSink(StdoutToScreen);
}

}  // namespace host
