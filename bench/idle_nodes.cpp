// Many idle nodes on one machine: 64 doors (a kit program of this bench's own that waits
// in DoorReadKey and echoes each key), each with a caller on loopback who types nothing,
// their CPU in all over 10 s ($BENCH_IDLE_SECONDS), their wakes a second and memory (PSS)
// each; then one key to each, timed until its echo is back. The same for two native
// baselines as many: a loop that wakes once a second, and one blocked in poll().
// $BENCH_NODES sets how many.
#include <algorithm>

#include "bench/bench_support.h"
#include "bench/echo_door.h"
#include "host/boot.h"

namespace {

int Nodes() {
  const char* e = std::getenv("BENCH_NODES");
  return e ? std::max(1, std::atoi(e)) : 64;
}

// Native echoes that wait for the key: once a second awake, or blocked until it comes.
void Echo(int fd, int timeoutMs) {
  if (write(fd, "READY\r\n", 7) != 7) return;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1 || c == 'q') return;
    if (write(fd, &c, 1) != 1) return;
  }
}
void EchoWakingEverySecond(int fd) {
  Echo(fd, 1000);
}
void EchoBlocked(int fd) {
  Echo(fd, -1);
}

// How often the process has gone to sleep and been woken, from the scheduler's counts.
long Switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long n = 0;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      n += std::atol(line.c_str() + line.find(':') + 1);
  return n;
}

// Proportional set size in KiB: each shared page counted in part.
long PssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return -1;
}

struct Figures {
  size_t nodes = 0;
  double cpuMs = 0, seconds = 0, wakesPerSecond = 0, pssKb = 0;
  std::vector<double> answers;
};

// The idle spell and the keys afterwards, for doors already started and ready.
Figures Measure(std::vector<bench::Door>& doors) {
  Figures f;
  f.nodes = doors.size();
  // Settled in their key waits.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto total = [&](auto what) {
    double sum = 0;
    for (const auto& d : doors) sum += double(what(d.pid));
    return sum;
  };
  const char* idle = std::getenv("BENCH_IDLE_SECONDS");
  double cpu0 = total(bench::CpuMs), sw0 = total(Switches), t0 = bench::NowMs();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(idle ? int(std::atof(idle) * 1000) : 10000));
  double cpu1 = total(bench::CpuMs), sw1 = total(Switches), t1 = bench::NowMs();
  f.cpuMs = cpu1 - cpu0;
  f.seconds = (t1 - t0) / 1000;
  f.wakesPerSecond = (sw1 - sw0) / f.seconds / double(doors.size());
  f.pssKb = total(PssKb) / double(doors.size());
  for (auto& d : doors) {
    double k0 = bench::NowMs();
    send(d.fd, "k", 1, 0);
    if (bench::ReadUntil(d.fd, "k", 2000).find('k') != std::string::npos)
      f.answers.push_back(bench::NowMs() - k0);
  }
  for (auto& d : doors) {
    send(d.fd, "q", 1, 0);
    bench::Finish(d);
  }
  std::sort(f.answers.begin(), f.answers.end());
  return f;
}

void Print(const char* what, const Figures& f) {
  double percent = 100.0 * f.cpuMs / (f.seconds * 1000);
  std::printf(
      "%zu %s: %.0f ms of CPU in all in %.1f s = %.3f %% of one core, %.4f %% each; %.2f "
      "wakes a second each; PSS %.0f KiB each",
      f.nodes, what, f.cpuMs, f.seconds, percent, percent / double(f.nodes), f.wakesPerSecond,
      f.pssKb);
  if (!f.answers.empty())
    std::printf("; a key to each afterwards: median %.3f ms, slowest %.3f ms",
                f.answers[f.answers.size() / 2], f.answers.back());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, bench::EchoDoorMain);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  auto dir = bench::MakeRemoteBbs();
  std::string load0 = bench::Load();
  std::vector<bench::Door> doors;
  for (int i = 0, n = Nodes(); i < n; ++i) {
    doors.push_back(bench::StartDoor(dir, self, {"BENCH_DOOR=1", "VPC_MONITOR=off"}));
    if (bench::ReadUntil(doors.back().fd, "READY\r\n", 10000).find("READY") == std::string::npos) {
      std::fprintf(stderr, "door %d never got ready\n", i + 1);
      for (auto& d : doors) kill(d.pid, SIGKILL);
      return 1;
    }
  }
  Figures door = Measure(doors);
  std::filesystem::remove_all(dir);
  Print("idle doors", door);
  std::printf(
      "  goals: 64 doors at most 0.5 %% in all, 1000 at most 5 %% and 2 GB; at most 1 "
      "wake a second each; every key back within 1 ms\n");
  struct Baseline {
    const char* what;
    void (*body)(int);
  };
  for (const Baseline& b : {Baseline{"native echoes waking once a second", EchoWakingEverySecond},
                            Baseline{"native echoes blocked in poll()", EchoBlocked}}) {
    std::vector<bench::Door> natives;
    for (int i = 0, n = Nodes(); i < n; ++i) {
      natives.push_back(bench::StartNative(b.body));
      bench::ReadUntil(natives.back().fd, "READY\r\n", 10000);
    }
    std::printf("  ");
    Print(b.what, Measure(natives));
  }
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return door.answers.size() == door.nodes ? 0 : 1;
}
