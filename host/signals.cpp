#include "host/signals.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "host/node_log.h"

namespace host {

namespace {

// Only what a signal handler may touch.
int ttyFd = 0;
termios savedModes;
volatile sig_atomic_t ttyTaken = 0;
char resetSeq[256];
size_t resetLen = 0;
volatile sig_atomic_t pendingSignal = 0;
// When the first recorded signal came, in tenths of a second of the monotonic clock;
// -1 before it. BBSes and service managers often send two (SIGHUP then SIGTERM, or
// SIGTERM twice): any within the grace is the same hang-up, and only a door that has
// still not ended after it dies of the next one.
constexpr int kGraceTenths = 50;
volatile sig_atomic_t firstSignalTenths = -1;
// A socket the process published, removed on the ways out that skip the program's end.
char socketPath[256];
volatile sig_atomic_t socketSet = 0;
// Where a fatal end is said besides the log: standard error, with the program's name.
char sysopName[64];
volatile sig_atomic_t tellStderr = 0;
volatile sig_atomic_t fileSizeLimitMet = 0;

char* Put(char* at, const char* end, const char* text) {
  while (*text && at < end) *at++ = *text++;
  return at;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

// The end line of a process that dies of a signal: the log's, and standard error's when
// no terminal shows the door.
void SayFatalEnd(int sig, bool afterGrace) {
  char text[256];
  char* end = text + sizeof text - 1;
  char* at = Put(text, end, "end: killed by ");
  at = Put(at, end, SignalName(sig));
  at = Put(at, end, " (");
  at = Put(at, end,
           afterGrace       ? "another signal 5 s after the first, the door still running"
           : sig == SIGQUIT ? "a quit"
           : sig == SIGABRT ? "the door aborted"
                            : "the door crashed");
  at = Put(at, end, "; the records were not written back)");
  *at = 0;
  LogEventNow(text);
  if (!tellStderr) return;
  char line[330];
  char* lineEnd = line + sizeof line - 1;
  char* l = Put(line, lineEnd, sysopName);
  l = Put(l, lineEnd, ": ");
  l = Put(l, lineEnd, text + 5);  // without "end: "
  *l++ = '\n';
  ssize_t n = write(2, line, size_t(l - line));
  (void)n;
}

int NowTenths() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int(t.tv_sec * 10 + t.tv_nsec / 100000000);
}

}  // namespace

void SetTerminalRestore(int fd, const termios& modes, const char* resetSequence, size_t length) {
  // A handler in between sees either no reset sequence or the whole new one.
  resetLen = 0;
  ttyFd = fd;
  savedModes = modes;
  if (length >= sizeof resetSeq) return;
  if (length) std::memcpy(resetSeq, resetSequence, length);
  resetLen = length;
}

void SetSocketToRemove(const std::string& path) {
  socketSet = 0;
  if (path.empty() || path.size() >= sizeof socketPath) return;
  std::memcpy(socketPath, path.c_str(), path.size() + 1);
  socketSet = 1;
}

void SetTerminalTaken(bool taken) {
  ttyTaken = taken ? 1 : 0;
}

void RestoreTerminalNow() {
  if (!ttyTaken) return;
  ttyTaken = 0;
  if (resetLen) {
    ssize_t n = write(1, resetSeq, resetLen);
    (void)n;
  }
  ssize_t n = write(1, "\r\n", 2);
  (void)n;
  tcsetattr(ttyFd, TCSANOW, &savedModes);
}

namespace {

void DieOf(int sig, bool afterGrace) {
  RestoreTerminalNow();
  SayFatalEnd(sig, afterGrace);
  if (socketSet) unlink(socketPath);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void OnRecordedSignal(int sig) {
  int now = NowTenths();
  if (firstSignalTenths < 0) {
    firstSignalTenths = now;
  } else if (now - firstSignalTenths >= kGraceTenths) {
    // The program has not ended on the first: it is not listening; end it the hard way.
    DieOf(sig, true);
  }
  // Recorded again if the first was already taken: acting on a hang-up twice is
  // harmless, missing one is not.
  if (!pendingSignal) pendingSignal = sig;
}

void OnFatalSignal(int sig) {
  DieOf(sig, false);
}

void OnFileSizeLimit(int) {
  fileSizeLimitMet = 1;
}

void Catch(int sig, void (*fn)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  // The recorded ones never interrupt each other's handler.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, s);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) Catch(sig, OnRecordedSignal);
  for (int sig : {SIGSEGV, SIGABRT, SIGQUIT, SIGBUS, SIGFPE}) Catch(sig, OnFatalSignal);
  // A write to a reader who has gone, or past the file size limit, is an error for the
  // program to handle (EPIPE, EFBIG reach its DOS error path), not a death that leaves
  // the record unwritten and the terminal raw.
  Catch(SIGPIPE, SIG_IGN);
  Catch(SIGXFSZ, OnFileSizeLimit);
}

void SetFatalEndsOnStderr(const char* programName) {
  tellStderr = 0;
  if (!programName) return;
  size_t n = std::strlen(programName);
  if (n >= sizeof sysopName) n = sizeof sysopName - 1;
  std::memcpy(sysopName, programName, n);
  sysopName[n] = 0;
  tellStderr = 1;
}

bool FileSizeLimitMet() {
  return fileSizeLimitMet != 0;
}

bool SignalReceived() {
  return firstSignalTenths >= 0;
}

bool SignalPending() {
  return pendingSignal != 0;
}

int TakePendingSignal() {
  int s = pendingSignal;
  pendingSignal = 0;
  return s;
}

}  // namespace host
