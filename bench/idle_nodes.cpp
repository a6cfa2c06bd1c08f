// Many idle nodes on one machine: 64 doors (a kit program of this bench's own that waits
// in DoorReadKey and echoes each key), each with a caller on loopback who types nothing,
// their CPU in all over 10 s ($BENCH_IDLE_SECONDS); then one key to each, timed until its
// echo is back. $BENCH_NODES sets how many.
#include <algorithm>

#include "bench/bench_support.h"
#include "bench/echo_door.h"
#include "host/boot.h"

namespace {

int Nodes() {
  const char* e = std::getenv("BENCH_NODES");
  return e ? std::max(1, std::atoi(e)) : 64;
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
  // Settled in their key waits.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto cpu = [&] {
    double ms = 0;
    for (const auto& d : doors) ms += bench::CpuMs(d.pid);
    return ms;
  };
  const char* idle = std::getenv("BENCH_IDLE_SECONDS");
  double cpu0 = cpu(), t0 = bench::NowMs();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(idle ? int(std::atof(idle) * 1000) : 10000));
  double cpu1 = cpu(), t1 = bench::NowMs();

  std::vector<double> answers;
  for (auto& d : doors) {
    double k0 = bench::NowMs();
    send(d.fd, "k", 1, 0);
    if (bench::ReadUntil(d.fd, "k", 2000).find('k') != std::string::npos)
      answers.push_back(bench::NowMs() - k0);
  }
  for (auto& d : doors) {
    send(d.fd, "q", 1, 0);
    bench::Finish(d);
  }
  std::filesystem::remove_all(dir);
  std::sort(answers.begin(), answers.end());
  double percent = 100.0 * (cpu1 - cpu0) / (t1 - t0);
  std::printf(
      "%zu idle doors: %.0f ms of CPU in all in %.1f s = %.2f %% of one core (goal: at most "
      "2 %%), %.3f %% each\n",
      doors.size(), cpu1 - cpu0, (t1 - t0) / 1000, percent, percent / double(doors.size()));
  if (!answers.empty())
    std::printf(
        "  a key to each afterwards: %zu echoed, median %.3f ms, slowest %.3f ms (goal: every "
        "one within 1 ms)\n",
        answers.size(), answers[answers.size() / 2], answers.back());
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return answers.size() == doors.size() ? 0 : 1;
}
