#include "host/signals.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>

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

void DieOf(int sig) {
  RestoreTerminalNow();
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
    DieOf(sig);
  }
  // Recorded again if the first was already taken: acting on a hang-up twice is
  // harmless, missing one is not.
  if (!pendingSignal) pendingSignal = sig;
}

void OnFatalSignal(int sig) {
  DieOf(sig);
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
  for (int sig : {SIGPIPE, SIGXFSZ}) Catch(sig, SIG_IGN);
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
