// Door start to the first byte on the caller's socket: the built door with a socketpair
// handed over as fd 3 (VPC_COM1=fd:3), as a BBS hands its caller over, 20 starts, next
// to a native program that writes one byte to fd 3 as soon as it runs.
#include <algorithm>

#include "bench/bench_support.h"

namespace {

// Starts program with the caller's end of a fresh socketpair as fd 3; milliseconds
// until the first byte arrives, or -1.
double FirstByteMs(const std::string& program, const std::filesystem::path& dir,
                   const std::vector<std::string>& env) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  double t0 = bench::NowMs();
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);  // first: it may be fd 3 itself
    dup2(sv[1], 3);
    if (sv[1] != 3) close(sv[1]);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), "-N1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(sv[1]);
  pollfd p{sv[0], POLLIN, 0};
  char c;
  double ms = poll(&p, 1, 10000) == 1 && recv(sv[0], &c, 1, 0) == 1 ? bench::NowMs() - t0 : -1;
  // The caller hangs up: the door ends on its lost carrier.
  close(sv[0]);
  bench::Door d;
  d.pid = pid;
  d.fd = -1;
  bench::Finish(d, 10000);
  return ms;
}

struct Spread {
  double median, low, high;
};

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main() {
  if (std::getenv("BENCH_NATIVE")) {
    (void)!write(3, "x", 1);
    return 0;
  }
  auto dir = bench::MakeRemoteBbs();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  std::string load0 = bench::Load();
  std::vector<std::string> doorEnv = {"VPC_COM1=fd:3", "VPC_CONSOLE=headless",
                                      "PCEXPRESS=" + dir.string()};
  std::vector<double> doorMs, nativeMs;
  for (int i = 0; i < 20; ++i) {
    nativeMs.push_back(FirstByteMs(self, dir, {"BENCH_NATIVE=1"}));
    doorMs.push_back(FirstByteMs(door, dir, doorEnv));
  }
  std::filesystem::remove_all(dir);
  if (std::count(doorMs.begin(), doorMs.end(), -1.0) > 0) {
    std::printf("the door sent nothing in some starts\n");
    return 1;
  }
  Spread s = Of(doorMs), n = Of(nativeMs);
  std::printf(
      "door start to the first byte on fd 3, 20 starts: median %.1f ms (%.1f to %.1f; goal: "
      "at most 65 ms)\n",
      s.median, s.low, s.high);
  std::printf(
      "  native baseline, a program that writes a byte to fd 3: median %.2f ms (%.2f to "
      "%.2f)\n",
      n.median, n.low, n.high);
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
