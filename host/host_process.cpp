#include "host/host_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_clock.h"
#include "host/poller.h"

namespace host {

namespace {

constexpr int kTtyFd = 0;
// Long enough for a shell to pass the hang-up on to its jobs and end, short enough for
// the BBS that waits for the door.
constexpr int64_t kHangUpGraceMicros = 1000000;

int PidfdOpen(pid_t pid) {
  return int(syscall(SYS_pidfd_open, pid, 0));
}

// The terminal's foreground process group, set with SIGTTOU held off: a process not in
// the foreground may not change it otherwise.
void SetForeground(pid_t group) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  sigprocmask(SIG_BLOCK, &block, &old);
  tcsetpgrp(kTtyFd, group);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

uint16_t CheckProgram(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == EACCES ? 0x05 : 0x02;
  if (S_ISDIR(st.st_mode)) return 0x05;
  if (access(path.c_str(), X_OK) != 0) return 0x0B;  // not a program the host can run
  return 0;
}

void HangUpGroup(pid_t group) {
  kill(-group, SIGHUP);
  kill(-group, SIGCONT);  // a stopped member must see it now, not when it goes on
}

// What the door tells its watcher: a session to end with the call, or the sysop's
// terminal handed to a relay (with the mode to put back) and back again.
struct WatcherNote {
  char kind;  // 'S' session, 'R' relay on, 'r' relay off
  int32_t session;
  termios mode;
};

// The processes of the sessions, the watcher itself left out.
std::vector<pid_t> SessionMembers(const std::vector<pid_t>& sessions) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (!proc) return members;
  while (dirent* e = readdir(proc)) {
    pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    pid_t sid = getsid(pid);
    for (pid_t s : sessions)
      if (sid == s) members.push_back(pid);
  }
  closedir(proc);
  return members;
}

// The watcher: outlives the door however it ends (its pipe's end is the door's end),
// then puts the sysop's terminal back if a relay had it, and ends every process of
// the children's sessions: SIGHUP, then SIGKILL for what is left after the grace.
[[noreturn]] void WatcherSide(int notes) {
  setpgid(0, 0);  // out of the door's group: a signal to the group must not end it
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    signal(sig, SIG_IGN);
  int null = open("/dev/null", O_RDWR);
  // Nothing of the door's is held open: a BBS that waits for the end of its streams
  // must not wait for the watcher. The terminal stays, to put its mode back.
  if (!isatty(kTtyFd)) dup2(null, kTtyFd);
  dup2(null, 1);
  dup2(null, 2);
  dup2(notes, 3);
  close_range(4, ~0U, 0);
  std::vector<pid_t> sessions;
  bool relayed = false;
  termios mode{};
  WatcherNote n;
  while (read(3, &n, sizeof n) == ssize_t(sizeof n)) {
    if (n.kind == 'S') sessions.push_back(n.session);
    if (n.kind == 'R') mode = n.mode;
    if (n.kind == 'R' || n.kind == 'r') relayed = n.kind == 'R';
  }
  if (relayed) tcsetattr(kTtyFd, TCSANOW, &mode);
  std::vector<pid_t> members = SessionMembers(sessions);
  for (pid_t pid : members) {
    kill(pid, SIGHUP);
    kill(pid, SIGCONT);
  }
  int64_t until = MonotonicMicros() + kHangUpGraceMicros;
  while (!members.empty() && MonotonicMicros() < until) {
    usleep(20000);
    members = SessionMembers(sessions);
  }
  for (pid_t pid : SessionMembers(sessions)) kill(pid, SIGKILL);
  _exit(0);
}

[[noreturn]] void ChildSide(const pc::ChildLaunch& launch, char** argv, char** envp, int nullFd,
                            bool foreground, pid_t door, int ctty) {
  // A child with the terminal leads a session of its own with a pty as its controlling
  // terminal, so its job control and Ctrl+C work as on the sysop's, and every process
  // it starts can be found and ended with the call.
  if (ctty >= 0)
    setsid();
  else
    setpgid(0, 0);
  // The child dies with the door, as with a hang-up of its terminal, even when the door
  // is killed outright; a door already gone means no child at all.
  prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (getppid() != door) _exit(127);
  if (foreground) SetForeground(getpid());
  for (int sig :
       {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGXFSZ, SIGCHLD, SIGHUP, SIGTERM})
    signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved out of the way first, so a stream that is another stream's descriptor
  // survives being replaced.
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    int from = launch.stdFds[i] < 0 ? nullFd : launch.stdFds[i];
    fds[i] = fcntl(from, F_DUPFD_CLOEXEC, 10);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) dup2(fds[i], i);
    int flags = fcntl(i, F_GETFL);
    if (flags >= 0) fcntl(i, F_SETFL, flags & ~O_NONBLOCK);
  }
  // Only the three streams go over: a descriptor the door inherited (the caller's
  // socket from the BBS) is no business of the child's.
  if (ctty >= 0) ioctl(ctty, TIOCSCTTY, 0);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (!launch.folder.empty() && chdir(launch.folder.c_str()) != 0) _exit(127);
  execve(launch.program.c_str(), argv, envp);
  _exit(127);
}

}  // namespace

// Whether two descriptors are the same file (a socket dup'ed onto several numbers).
bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A stream that is a line's (the caller's socket on descriptor 2, say) becomes the
// sysop's terminal for a child that has the terminal, else -1 for /dev/null. So does
// one of the door's own standard streams that is not the terminal (its standard error
// into the BBS's log): a child with the terminal is the sysop's; a redirection stays.
void KeepLinesFromChild(int (&fds)[3], const std::vector<int>& lines, bool withTerminal) {
  auto isLine = [&](int fd) {
    for (int l : lines)
      if (l >= 0 && SameFile(fd, l)) return true;
    return false;
  };
  int terminal = -1;
  for (int fd : {kTtyFd, 1})
    if (terminal < 0 && withTerminal && isatty(fd) && !isLine(fd)) terminal = fd;
  for (int& fd : fds) {
    if (fd >= 0 && isLine(fd))
      fd = terminal;
    else if (terminal >= 0 && fd >= 0 && fd <= 2 && !isatty(fd))
      fd = terminal;
  }
}

bool PosixProcesses::StartTerminalRelay(int& slave) {
  termios mode;
  winsize size{};
  if (tcgetattr(kTtyFd, &mode) != 0) return false;
  ioctl(kTtyFd, TIOCGWINSZ, &size);
  int master = -1;
  if (openpty(&master, &slave, nullptr, &mode, &size) != 0) return false;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  relay_.master = master;
  relay_.saved = mode;
  relay_.size = size;
  // Told before the terminal goes raw, so a door killed from here on gets it back.
  TellWatcher('R', 0);
  termios raw = mode;
  cfmakeraw(&raw);
  tcsetattr(kTtyFd, TCSANOW, &raw);
  ThePoller().Add(master);
  ThePoller().Add(kTtyFd);
  return true;
}

namespace {

void WriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, size_t(n));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      pollfd w{fd, POLLOUT, 0};
      poll(&w, 1, 100);
      continue;
    }
    if (put <= 0) return;
    p += put;
    n -= put;
  }
}

}  // namespace

void PosixProcesses::PumpTerminalRelay() {
  if (relay_.master < 0) return;
  winsize size{};
  if (ioctl(kTtyFd, TIOCGWINSZ, &size) == 0 &&
      (size.ws_row != relay_.size.ws_row || size.ws_col != relay_.size.ws_col)) {
    relay_.size = size;
    ioctl(relay_.master, TIOCSWINSZ, &size);
  }
  char buf[4096];
  for (int round = 0; round < 64; ++round) {
    pollfd fds[2] = {{kTtyFd, POLLIN, 0}, {relay_.master, POLLIN, 0}};
    if (poll(fds, 2, 0) <= 0) return;
    bool moved = false;
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(kTtyFd, buf, sizeof buf);
      if (n > 0) WriteAll(relay_.master, buf, n), moved = true;
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = read(relay_.master, buf, sizeof buf);
      if (n > 0) WriteAll(1, buf, n), moved = true;
    }
    if (!moved) return;
  }
}

void PosixProcesses::EndTerminalRelay() {
  if (relay_.master < 0) return;
  // What the child wrote last reaches the sysop before the door's screen comes back.
  char buf[4096];
  for (int round = 0; round < 256; ++round) {
    ssize_t n = read(relay_.master, buf, sizeof buf);
    if (n <= 0) break;
    WriteAll(1, buf, n);
  }
  ThePoller().Remove(relay_.master);
  ThePoller().Remove(kTtyFd);
  close(relay_.master);
  relay_.master = -1;
  tcsetattr(kTtyFd, TCSANOW, &relay_.saved);
  TellWatcher('r', 0);
}

void PosixProcesses::TellWatcher(char kind, int session) {
  if (watcher_ < 0) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[1]);
      WatcherSide(pipeFds[0]);
    }
    close(pipeFds[0]);
    if (pid < 0) {
      close(pipeFds[1]);
      return;
    }
    watcher_ = pipeFds[1];
  }
  WatcherNote n{};
  n.kind = kind;
  n.session = session;
  n.mode = relay_.saved;
  if (write(watcher_, &n, sizeof n) != ssize_t(sizeof n)) return;
}

uint16_t PosixProcesses::Start(const pc::ChildLaunch& given, int& id) {
  pc::ChildLaunch launch = given;
  if (lineDescriptors_) KeepLinesFromChild(launch.stdFds, lineDescriptors_(), launch.takesTerminal);
  bool relayed = launch.takesTerminal && relayTerminal_ >= 0;
  if (relayed) {
    for (int& fd : launch.stdFds) fd = relayTerminal_;
    // The sysop's terminal, not the door's (dumb under a service manager).
    if (!relayTerm_.empty()) {
      std::erase_if(launch.environment,
                    [](const std::string& e) { return e.compare(0, 5, "TERM=") == 0; });
      launch.environment.push_back("TERM=" + relayTerm_);
    }
  }
  if (uint16_t e = CheckProgram(launch.program)) return e;
  // The sysop's own terminal: the child gets a pty of its own, relayed to it; what was
  // redirected away from the terminal stays so.
  int ownSlave = -1;
  bool ownPty = launch.takesTerminal && !relayed && isatty(kTtyFd) && relay_.master < 0 &&
                StartTerminalRelay(ownSlave);
  if (ownPty)
    for (int& fd : launch.stdFds)
      if (fd >= 0 && isatty(fd)) fd = ownSlave;
  int ctty = relayed ? relayTerminal_ : ownPty ? ownSlave : -1;
  int savedFlags[3];
  std::vector<std::string> args;
  args.push_back(launch.program);
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (int i = 0; i < 3; ++i)
    savedFlags[i] = launch.stdFds[i] >= 0 ? fcntl(launch.stdFds[i], F_GETFL) : -1;
  bool foreground =
      launch.takesTerminal && ctty < 0 && isatty(kTtyFd) && tcgetpgrp(kTtyFd) == getpgrp();
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t door = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (nullFd >= 0) close(nullFd);
    if (ownPty) {
      close(ownSlave);
      EndTerminalRelay();
    }
    return 0x08;
  }
  if (pid == 0) ChildSide(launch, argv.data(), envp.data(), nullFd, foreground, door, ctty);
  if (nullFd >= 0) close(nullFd);
  if (ownSlave >= 0) close(ownSlave);
  // Both sides set it, so neither waits for the other; a child with a session of its
  // own makes it itself, which a group already made for it would forbid.
  if (ctty < 0) setpgid(pid, pid);
  if (foreground) SetForeground(pid);
  if (ctty >= 0) TellWatcher('S', pid);
  Child c;
  c.pid = pid;
  c.foreground = foreground;
  c.ownPty = ownPty;
  for (int i = 0; i < 3; ++i) {
    c.fds[i] = launch.stdFds[i];
    c.flags[i] = savedFlags[i];
  }
  c.pidfd = PidfdOpen(pid);
  // Without pidfds the idle wait still wakes at every clock tick and looks again.
  if (c.pidfd >= 0) ThePoller().Add(c.pidfd);
  id = pid;
  children_[id] = c;
  return 0;
}

bool PosixProcesses::Ended(int id, pc::HostChildEnd& end) {
  auto it = children_.find(id);
  if (it == children_.end()) return true;
  Child& c = it->second;
  if (c.ownPty) PumpTerminalRelay();
  if (c.hungUpAt >= 0 && !c.killed && MonotonicMicros() - c.hungUpAt >= kHangUpGraceMicros) {
    kill(-c.pid, SIGKILL);
    c.killed = true;
  }
  siginfo_t info = {};
  if (waitid(P_PID, id_t(c.pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == 0)
    return false;
  if (info.si_code == CLD_STOPPED) {
    // A stopped child would hold the door for good: it goes on.
    waitpid(c.pid, nullptr, WNOHANG | WUNTRACED);
    kill(-c.pid, SIGCONT);
    return false;
  }
  // What the child left behind goes with it, as at a hang-up of its terminal: its own
  // group (told while the child's remains still hold the group's number) and a job of
  // it that still has the terminal.
  HangUpGroup(c.pid);
  if (c.foreground) {
    pid_t front = tcgetpgrp(kTtyFd);
    if (front > 0 && front != getpgrp() && front != c.pid) HangUpGroup(front);
  }
  int status = 0;
  pid_t r = waitpid(c.pid, &status, WNOHANG);
  end = pc::HostChildEnd();
  if (r > 0 && WIFEXITED(status)) end.code = uint8_t(WEXITSTATUS(status));
  if (r > 0 && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (c.foreground) SetForeground(getpgrp());
  if (c.ownPty) EndTerminalRelay();
  // The child shares the open files; what it changed in their flags is put back.
  for (int i = 0; i < 3; ++i)
    if (c.fds[i] >= 0 && c.flags[i] >= 0) fcntl(c.fds[i], F_SETFL, c.flags[i]);
  if (c.pidfd >= 0) {
    ThePoller().Remove(c.pidfd);
    close(c.pidfd);
  }
  children_.erase(it);
  return true;
}

void PosixProcesses::HangUp(int id) {
  auto it = children_.find(id);
  if (it == children_.end() || it->second.hungUpAt >= 0) return;
  Child& c = it->second;
  HangUpGroup(c.pid);
  c.hungUpAt = MonotonicMicros();
}

PosixProcesses& TheHostProcesses() {
  static PosixProcesses p;
  return p;
}

}  // namespace host
