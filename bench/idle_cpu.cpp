// CPU used by the door while it waits for the caller's key: the built door, remote on
// a TCP listener, measured over 10 s of its key wait.
#include "bench/bench_support.h"

int main() {
  auto dir = bench::MakeRemoteBbs();
  bench::Door d = bench::StartDoor(dir, std::string(VELKAN_BINARY_DIR) + "/tarnelix");
  std::string screen = bench::ReadUntil(d.fd, "Press any key", 10000);
  if (screen.find("Press any key") == std::string::npos) {
    std::fprintf(stderr, "the report never arrived\n");
    return 1;
  }
  double cpu0 = bench::CpuMs(d.pid), t0 = bench::NowMs();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu1 = bench::CpuMs(d.pid), t1 = bench::NowMs();
  send(d.fd, "x", 1, 0);
  int code = bench::Finish(d);
  std::filesystem::remove_all(dir);
  double percent = 100.0 * (cpu1 - cpu0) / (t1 - t0);
  std::printf("idle key wait: %.0f ms of CPU in %.1f s = %.2f %% of one core (goal: under 1 %%); "
              "door ended with %d\n",
              cpu1 - cpu0, (t1 - t0) / 1000, percent, code);
  return 0;
}
