// Output throughput: bytes a second through DoorWriteLn to a caller on loopback, with
// the local echo through the ANSI interpreter on.
#include "bench/bench_support.h"
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "kit/session/session_startup.h"
#include "pc/boot.h"
#include "rt/exit.h"

namespace {

// 82 bytes a line with its line end: 100000 lines are about 8 MB.
int Lines() { return std::getenv("BENCH_LINES") ? std::atoi(std::getenv("BENCH_LINES")) : 100000; }

void WriterMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  rt::CountedString line;
  for (int i = 0; i < 80; ++i) line.Append(uint8_t('A' + i % 26));
  for (int i = 0, n = Lines(); i < n; ++i) velkan::DoorWriteLn(line);
  velkan::DoorWriteLn("END");
  velkan::DoorReadKey();
  rt::Halt(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return pc::BootAndRun(argc, argv, WriterMain);
  auto dir = bench::MakeRemoteBbs();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  bench::Door d = bench::StartDoor(dir, self, {"BENCH_DOOR=1"});
  size_t total = 0;
  double first = 0, last = 0;
  std::string tail;
  while (tail.find("END\r\n") == std::string::npos) {
    pollfd p{d.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    char buf[65536];
    ssize_t n = recv(d.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (total == 0) first = bench::NowMs();
    last = bench::NowMs();
    total += size_t(n);
    tail = (tail + std::string(buf, size_t(n)));
    if (tail.size() > 16) tail = tail.substr(tail.size() - 16);
  }
  send(d.fd, "x", 1, 0);
  bench::Finish(d);
  std::filesystem::remove_all(dir);
  double seconds = (last - first) / 1000;
  std::printf("DoorWriteLn to a caller on loopback: %zu bytes in %.2f s = %.2f MB/s "
              "(goal: at least 2 MB/s)\n",
              total, seconds, seconds > 0 ? double(total) / seconds / 1e6 : 0.0);
  return 0;
}
