// Key latency: a byte written by the caller until DoorReadKey returns it, as the round
// trip through a kit program that echoes each key back, next to a native program that
// echoes with one read() and one write() a key; keys back to back, then keys 20 ms
// apart (a typist's pace, where the machine has gone back to sleep before each).
#include <algorithm>

#include "bench/bench_support.h"
#include "bench/echo_door.h"
#include "host/boot.h"

namespace {

// Median and 90th percentile of the round trips, in ms.
std::pair<double, double> RoundTrips(bench::Door& d, int rounds, int gapMs) {
  bench::ReadUntil(d.fd, "READY\r\n", 10000);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    char c = char('a' + i % 16);
    double t0 = bench::NowMs();
    if (send(d.fd, &c, 1, 0) != 1) break;
    std::string back = bench::ReadUntil(d.fd, std::string(1, c), 2000);
    if (back.find(c) == std::string::npos) break;
    ms.push_back(bench::NowMs() - t0);
  }
  send(d.fd, "q", 1, 0);
  bench::Finish(d);
  if (ms.empty()) return {-1, -1};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, bench::EchoDoorMain);
  auto dir = bench::MakeRemoteBbs();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 2000;
  std::string load0 = bench::Load();
  for (int gapMs : {0, 20}) {
    int n = gapMs ? std::min(rounds, 250) : rounds;
    bench::Door nd = bench::StartNative(bench::NativeEcho);
    auto native = RoundTrips(nd, n, gapMs);
    bench::Door d = bench::StartDoor(dir, self, {"BENCH_DOOR=1"});
    auto door = RoundTrips(d, n, gapMs);
    if (door.first < 0) {
      std::printf("no echo came back\n");
      return 1;
    }
    std::printf(
        "key round trip over %d keys %s: median %.3f ms, 90th percentile %.3f ms (goal: median "
        "under 0.5 ms)\n",
        n, gapMs ? "20 ms apart" : "back to back", door.first, door.second);
    std::printf(
        "  native baseline, read() and write() a key: median %.3f ms, 90th percentile %.3f ms\n",
        native.first, native.second);
  }
  std::filesystem::remove_all(dir);
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
