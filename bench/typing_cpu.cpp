// CPU used by the door while a caller types at a steady pace, 5 and 50 keys a second for
// 10 s ($BENCH_TYPING_SECONDS) each, into a kit program that echoes every key, next to
// a native program that echoes with one read() and one write() a key.
#include "bench/bench_support.h"
#include "bench/echo_door.h"
#include "host/boot.h"

namespace {

// Percent of one core the far end used while keys came at perSecond for seconds.
double Typing(bench::Door& d, int perSecond, double seconds) {
  bench::ReadUntil(d.fd, "READY\r\n", 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu0 = bench::CpuMs(d.pid), t0 = bench::NowMs();
  int keys = int(perSecond * seconds);
  for (int i = 0; i < keys; ++i) {
    double due = t0 + 1000.0 * i / perSecond;
    double wait = due - bench::NowMs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(wait * 1000)));
    char c = char('a' + i % 16);
    if (send(d.fd, &c, 1, 0) != 1) break;
    bench::ReadUntil(d.fd, std::string(1, c), 2000);
  }
  double cpu1 = bench::CpuMs(d.pid), t1 = bench::NowMs();
  send(d.fd, "q", 1, 0);
  bench::Finish(d);
  return 100.0 * (cpu1 - cpu0) / (t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, bench::EchoDoorMain);
  auto dir = bench::MakeRemoteBbs();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const char* s = std::getenv("BENCH_TYPING_SECONDS");
  double seconds = s ? std::atof(s) : 10;
  std::string load0 = bench::Load();
  for (int perSecond : {5, 50}) {
    bench::Door n = bench::StartNative(bench::NativeEcho);
    double native = Typing(n, perSecond, seconds);
    bench::Door d = bench::StartDoor(dir, self, {"BENCH_DOOR=1", "VPC_MONITOR=off"});
    double door = Typing(d, perSecond, seconds);
    std::printf(
        "typing %2d keys a second for %.0f s: the door %.3f %% of one core (goal at 50: at most "
        "1 %%); native echo %.3f %%\n",
        perSecond, seconds, door, native);
  }
  std::filesystem::remove_all(dir);
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
