// What the benches share: a sample BBS folder whose drop file says remote on COM1, a
// door process (the built door, or a kit program of the bench's own) on a TCP
// listener, and the caller's socket.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A BBS folder for node 1, remote on COM1.
inline fs::path MakeRemoteBbs() {
  char tmpl[] = "/tmp/velkan_bench_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string records = std::string(VELKAN_BINARY_DIR) + "/records";
  std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " + records +
                     " " + dir.string() + " >/dev/null";
  std::string set = records + " set " + (dir / "PCEDOOR.DA1").string() +
                    " localLogon=no comPortNumber=1 >/dev/null";
  if (std::system(make.c_str()) != 0 || std::system(set.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the sample BBS (is %s built?)\n", records.c_str());
    std::exit(2);
  }
  return dir;
}

struct Door {
  pid_t pid = -1;
  int fd = -1;  // the caller's socket
};

// Starts program (with args) in dir as the door on a TCP listener and connects to it.
inline Door StartDoor(const fs::path& dir, const std::string& program,
                      const std::vector<std::string>& env = {}) {
  Door d;
  fs::path portFile = dir / "port";
  fs::remove(portFile);
  d.pid = fork();
  if (d.pid == 0) {
    setenv("VPC_COM1", "tcp-listen:127.0.0.1:0", 1);
    setenv("VPC_PORT_FILE", portFile.c_str(), 1);
    setenv("VPC_CONSOLE", "headless", 1);
    setenv("PCEXPRESS", dir.c_str(), 1);
    for (const auto& e : env) {
      auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (const char* tool = std::getenv("BENCH_CALLGRIND"))
      execl("/usr/bin/valgrind", "valgrind", "--tool=callgrind", tool, program.c_str(), "-N1",
            static_cast<char*>(nullptr));
    execl(program.c_str(), program.c_str(), "-N1", static_cast<char*>(nullptr));
    _exit(127);
  }
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream in(portFile);
    in >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  d.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port == 0 || connect(d.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "cannot reach the door\n");
    kill(d.pid, SIGKILL);
    std::exit(2);
  }
  int one = 1;
  setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return d;
}

// Reads until text has arrived (or the time is up); returns everything read.
inline std::string ReadUntil(int fd, const std::string& text, double timeoutMs) {
  std::string got;
  double end = NowMs() + timeoutMs;
  while (got.find(text) == std::string::npos && NowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// The same from /proc/PID/stat's user and system times (10 ms steps).
inline double TickCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string f;
  for (size_t i = close + 2; i < stat.size(); ++i) {
    if (stat[i] == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += stat[i];
    }
  }
  // Fields after the name: state is [0], utime [11], stime [12], in clock ticks.
  if (fields.size() < 13) return -1;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The door's CPU time so far, in milliseconds: from the scheduler's nanosecond count of
// each of its threads where the kernel keeps one, else from the clock ticks of stat.
inline double CpuMs(pid_t pid) {
  std::error_code ec;
  double ns = 0;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    if (in >> onCpu) {
      ns += onCpu;
      any = true;
    }
  }
  if (any) return ns / 1e6;
  return TickCpuMs(pid);
}

inline int Finish(Door& d, int timeoutMs = 5000) {
  int status = 0;
  double end = NowMs() + timeoutMs;
  while (waitpid(d.pid, &status, WNOHANG) == 0) {
    if (NowMs() > end) {
      kill(d.pid, SIGKILL);
      waitpid(d.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(d.fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- native baselines: plain processes doing the same job with one system call a piece ---

inline int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// A native process on the far end of a loopback connection: the child runs body on its
// socket and ends; the returned Door's fd is the caller's side, as with the door. The
// child's socket has the options the door's has (none set: Nagle on, the kernel's
// buffers), so a baseline is not held to a packet a write where the door is not.
template <class Body>
inline Door StartNative(Body body) {
  int port = 0;
  int lfd = ListenLoopback(&port);
  Door d;
  d.pid = fork();
  if (d.pid == 0) {
    close(lfd);
    int fd = ConnectLoopback(port);
    if (fd < 0) _exit(2);
    body(fd);
    close(fd);
    _exit(0);
  }
  d.fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return d;
}

// The native echo: READY, then every key back with one read() and one write(), until 'q'.
inline void NativeEcho(int fd) {
  if (write(fd, "READY\r\n", 7) != 7) return;
  char c;
  while (read(fd, &c, 1) == 1 && c != 'q')
    if (write(fd, &c, 1) != 1) return;
}

// Receives until the end mark; the time from the first byte to the last.
struct Stream {
  size_t bytes = 0;
  double seconds = 0;
  double MBps() const { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
};

inline Stream ReceiveStream(int fd, const std::string& endMark) {
  Stream s;
  double first = 0, last = 0;
  std::string tail;
  std::vector<char> buf(1 << 16);
  while (tail.find(endMark) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (s.bytes == 0) first = NowMs();
    last = NowMs();
    s.bytes += size_t(n);
    tail += std::string(buf.data(), size_t(n));
    if (tail.size() > 32) tail = tail.substr(tail.size() - 32);
  }
  s.seconds = (last - first) / 1000;
  return s;
}

// Peak resident memory of a process in KiB (VmHWM), or -1.
inline long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// How many times a throughput bench runs its door and its baseline ($BENCH_RUNS, 5 by
// default). A shared machine slows some rounds down; the best round shows what the code
// can do and the median what a round usually gets.
inline int Rounds() {
  const char* e = std::getenv("BENCH_RUNS");
  int n = e ? std::atoi(e) : 5;
  return n < 1 ? 1 : n;
}

struct Spread {
  double best = 0, median = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.best = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// The machine's load, to print next to every figure.
inline std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c + " on " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
         " cores";
}

// What the door's machine counted, written by the door to $BENCH_COUNTERS at its end.
struct Counters {
  double serviceCalls = 0, serviceWork = 0, portAccesses = 0, interrupts = 0, pumps = 0, sends = 0;
};

inline Counters ReadCounters(const fs::path& file) {
  Counters c;
  std::ifstream in(file);
  in >> c.serviceCalls >> c.serviceWork >> c.portAccesses >> c.interrupts >> c.pumps >> c.sends;
  return c;
}

inline void PrintCounters(const Counters& c, double bytes) {
  if (bytes <= 0 || c.serviceCalls == 0) return;
  std::printf(
      "  per byte: %.2f port accesses, %.2f platform calls of which %.3f did service work, "
      "%.3f interrupts; %.3f pumps and %.3f socket writes per KiB\n",
      c.portAccesses / bytes, c.serviceCalls / bytes, c.serviceWork / bytes, c.interrupts / bytes,
      c.pumps * 1024 / bytes, c.sends * 1024 / bytes);
}

// The door's half of a throughput bench: the door started on the BBS in dir (which it is
// removed with afterwards), its stream up to "END" received and timed against its own
// CPU, a key to end it, and what its machine counted.
struct DoorStream {
  Stream stream;
  double cpuMs = 0;
  Counters counters;
  double MBPerCpuSecond() const { return cpuMs > 0 ? stream.bytes / cpuMs / 1e3 : 0.0; }
};

inline DoorStream RunCountedDoor(const fs::path& dir, const std::string& program) {
  fs::path counters = dir / "counters";
  Door d = StartDoor(dir, program, {"BENCH_DOOR=1", "BENCH_COUNTERS=" + counters.string()});
  DoorStream r;
  double cpu0 = CpuMs(d.pid);
  r.stream = ReceiveStream(d.fd, "END\r\n");
  r.cpuMs = CpuMs(d.pid) - cpu0;
  send(d.fd, "x", 1, 0);
  Finish(d);
  r.counters = ReadCounters(counters);
  fs::remove_all(dir);
  return r;
}

// A native program doing the door's job with plain system calls: what it is, in words
// for the report, and how to start it.
struct Baseline {
  std::string what;
  std::function<Door()> start;
};

// A throughput bench's rounds: each native baseline and the door take turns, so that all
// see the same machine. makeBbs() makes the BBS folder for one run of the door
// (RunCountedDoor removes it).
struct Turns {
  std::vector<double> doorRates;
  std::vector<std::vector<double>> nativeRates;  // per baseline
  DoorStream best;                               // the door's fastest round, with its counters
  Spread DoorSpread() const { return SpreadOf(doorRates); }
  Spread NativeSpread(size_t i) const { return SpreadOf(nativeRates[i]); }
};

template <class MakeBbsFn>
inline Turns TakeTurns(const std::vector<Baseline>& baselines, MakeBbsFn makeBbs,
                       const std::string& program) {
  Turns t;
  t.nativeRates.resize(baselines.size());
  for (int round = 0, n = Rounds(); round < n; ++round) {
    for (size_t i = 0; i < baselines.size(); ++i) {
      Door native = baselines[i].start();
      t.nativeRates[i].push_back(ReceiveStream(native.fd, "END\r\n").MBps());
      Finish(native);
    }
    DoorStream run = RunCountedDoor(makeBbs(), program);
    t.doorRates.push_back(run.stream.MBps());
    if (run.stream.MBps() >= t.best.stream.MBps()) t.best = run;
  }
  return t;
}

// Each baseline's best and median next to the door's best.
inline void PrintBaselines(const std::vector<Baseline>& baselines, const Turns& t) {
  double door = t.DoorSpread().best;
  for (size_t i = 0; i < baselines.size(); ++i) {
    Spread s = t.NativeSpread(i);
    std::printf(
        "  native baseline, %s: best %.2f MB/s, median %.2f MB/s; the door makes %.1f %% of it\n",
        baselines[i].what.c_str(), s.best, s.median, s.best > 0 ? 100 * door / s.best : 0.0);
  }
}

}  // namespace bench
