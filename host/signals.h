// Signals from the BBS and the crash paths: the ones the boot code acts on are
// recorded, the fatal ones put the user's terminal back before the process ends.
#pragma once
#include <cstddef>
#include <string>

struct termios;

namespace host {

// Records SIGINT, SIGTERM and SIGHUP for the boot code to act on; more of them within
// 5 s of the first are the same hang-up, one after that ends the process as the signal
// would. SIGSEGV, SIGBUS, SIGFPE, SIGABRT and SIGQUIT put the terminal back, write the
// end line to the node log and end the process as the signal would. SIGPIPE is ignored;
// SIGXFSZ only noted (the write fails with EFBIG).
void InstallSignalHandlers();
// A fatal end is also said on standard error, as "NAME: killed by ..." (null: not).
void SetFatalEndsOnStderr(const char* programName);
// Whether a write met the file-size limit (ulimit -f) in this run.
bool FileSizeLimitMet();
// The recorded signal (and forgets it), or 0.
int TakePendingSignal();
// Whether any came in this run, taken or not: waits at the end of the call (for the
// caller to take what is still queued) stop on it.
bool SignalReceived();
// Whether one is recorded, leaving it for TakePendingSignal: waits on the host that
// happen outside the machine (for a caller to connect) end on it.
bool SignalPending();

// What RestoreTerminalNow puts back: the tty's modes from before the console took
// it, and the sequences that end the console's drawing state (written to fd 1).
void SetTerminalRestore(int ttyFd, const termios& modes, const char* resetSequence, size_t length);
// Whether the console holds the tty right now; RestoreTerminalNow acts only then.
void SetTerminalTaken(bool taken);

// A socket to remove when a fatal signal ends the process (empty: none).
void SetSocketToRemove(const std::string& path);

// Puts the terminal back with async-signal-safe calls only (saved tty modes, reset
// sequences). For the signal handlers and crash paths.
void RestoreTerminalNow();

}  // namespace host
