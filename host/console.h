// The local console for boot code: the user's terminal, or none (headless: keys come
// only from PushKey, the screen is only the video memory).
#pragma once
#include <vector>

#include "pc/machine.h"

namespace host {

enum class ConsoleMode { Terminal, Headless, Auto };

// "terminal", "headless", "auto" (the VPC_CONSOLE values). False for anything else.
bool ParseConsoleMode(const char* text, ConsoleMode& mode);

// Auto takes the terminal when standard input and output are both one. Returns
// whether a terminal is in use; Terminal without one gives false and stays headless.
// With a terminal, what the program writes to DOS standard output goes onto the
// virtual screen as DOS's console device puts it there, so it cannot tear the
// terminal's picture, and the machine's idle waits draw the screen before they block.
bool StartConsole(ConsoleMode mode);
// Puts the terminal back and leaves the last screen printed on it.
void StopConsole();
bool ConsoleHasTerminal();

// Whether standard output is the same open file (device and inode) as one of these
// descriptors: many launchers give the caller's socket as standard output too.
bool StandardOutputIsOneOf(const std::vector<int>& fds);
// Headless with standard output on the caller's line: what the program writes to DOS
// standard output goes onto the virtual screen, as with a terminal, and no further.
void KeepStandardOutputLocal();

// The idle wait StartConsole installs: draws the screen, then waits on ThePoller().
pc::HostWaiter& ConsoleWaiter();

// Stops the console when it goes out of scope, whatever way that happens.
struct ConsoleGuard {
  ConsoleGuard() = default;
  ConsoleGuard(const ConsoleGuard&) = delete;
  ConsoleGuard& operator=(const ConsoleGuard&) = delete;
  ~ConsoleGuard() { StopConsole(); }
};

}  // namespace host
