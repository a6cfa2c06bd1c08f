// Key latency: a byte written by the caller until DoorReadKey returns it, as the round
// trip through a kit program that echoes each key back.
#include <algorithm>

#include "bench/bench_support.h"
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "kit/session/session_startup.h"
#include "pc/boot.h"
#include "rt/exit.h"

namespace {

void EchoMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  // Bytes that arrive before the port is opened are not the door's: say when it listens.
  velkan::DoorWriteLn("READY");
  for (;;) {
    uint8_t key = velkan::DoorReadKey();
    if (key == 'q') break;
    velkan::DoorWrite(rt::CountedString(char(key)));
  }
  rt::Halt(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return pc::BootAndRun(argc, argv, EchoMain);
  auto dir = bench::MakeRemoteBbs();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  bench::Door d = bench::StartDoor(dir, self, {"BENCH_DOOR=1"});
  bench::ReadUntil(d.fd, "READY\r\n", 10000);
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 2000;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    char c = char('a' + i % 16);
    double t0 = bench::NowMs();
    if (send(d.fd, &c, 1, 0) != 1) break;
    std::string back = bench::ReadUntil(d.fd, std::string(1, c), 2000);
    if (back.find(c) == std::string::npos) break;
    ms.push_back(bench::NowMs() - t0);
  }
  send(d.fd, "q", 1, 0);
  bench::Finish(d);
  std::filesystem::remove_all(dir);
  if (ms.empty()) {
    std::printf("no echo came back\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("key round trip over %zu keys: median %.3f ms, 90th percentile %.3f ms "
              "(goal: median under 2 ms)\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  return 0;
}
