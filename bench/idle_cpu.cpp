// CPU used by the door while it waits for the caller's key, and its peak memory: the
// built door, remote on a TCP listener, measured over 10 s of its key wait, next to a
// native program blocked in poll() for the same time.
#include "bench/bench_support.h"

int main() {
  auto dir = bench::MakeRemoteBbs();
  std::string load0 = bench::Load();
  bench::Door n = bench::StartNative([](int fd) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20000);
  });
  bench::Door d = bench::StartDoor(dir, std::string(VELKAN_BINARY_DIR) + "/tarnelix");
  std::string screen = bench::ReadUntil(d.fd, "Press any key", 10000);
  if (screen.find("Press any key") == std::string::npos) {
    std::fprintf(stderr, "the report never arrived\n");
    return 1;
  }
  double cpu0 = bench::CpuMs(d.pid), t0 = bench::NowMs(), ncpu0 = bench::CpuMs(n.pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu1 = bench::CpuMs(d.pid), t1 = bench::NowMs(), ncpu1 = bench::CpuMs(n.pid);
  long rss = bench::PeakRssKb(d.pid), nativeRss = bench::PeakRssKb(n.pid);
  send(d.fd, "x", 1, 0);
  int code = bench::Finish(d);
  send(n.fd, "x", 1, 0);
  bench::Finish(n);
  std::filesystem::remove_all(dir);
  double percent = 100.0 * (cpu1 - cpu0) / (t1 - t0);
  std::printf(
      "idle key wait: %.0f ms of CPU in %.1f s = %.2f %% of one core (goal: at most "
      "0.2 %%); door ended with %d\n",
      cpu1 - cpu0, (t1 - t0) / 1000, percent, code);
  std::printf("  native baseline blocked in poll(): %.0f ms of CPU\n", ncpu1 - ncpu0);
  std::printf(
      "peak resident memory of the door: %.1f MB (goal: under 8 MB); a native process: "
      "%.1f MB\n",
      rss / 1024.0, nativeRss / 1024.0);
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
