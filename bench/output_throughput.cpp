// Output throughput: bytes a second through DoorWriteLn to a caller on loopback, with
// the local echo through the ANSI interpreter on, next to a native program that writes
// the same lines to a loopback socket with one write() a line.
#include "bench/bench_support.h"
#include "bench/door_counters.h"
#include "host/boot.h"
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "kit/session/session_startup.h"
#include "rt/exit.h"

namespace {

// 82 bytes a line with its line end: 100000 lines are about 8 MB.
int Lines() {
  return std::getenv("BENCH_LINES") ? std::atoi(std::getenv("BENCH_LINES")) : 100000;
}

std::string LineText() {
  std::string s;
  for (int i = 0; i < 80; ++i) s += char('A' + i % 26);
  return s;
}

void WriterMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  rt::CountedString line(LineText().c_str());
  for (int i = 0, n = Lines(); i < n; ++i) velkan::DoorWriteLn(line);
  velkan::DoorWriteLn("END");
  bench::WriteCounters();
  velkan::DoorReadKey();
  rt::Halt(0);
}

void NativeWriter(int fd) {
  std::string line = LineText() + "\r\n";
  for (int i = 0, n = Lines(); i < n; ++i)
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return;
  if (write(fd, "END\r\n", 5) != 5) return;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, WriterMain);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string load0 = bench::Load();

  bench::Turns t = bench::TakeTurns([] { return bench::StartNative(NativeWriter); },
                                    [] { return bench::MakeRemoteBbs(); }, self);
  const bench::DoorStream& best = t.best;
  bench::Spread door = t.DoorSpread(), native = t.NativeSpread();

  std::printf(
      "DoorWriteLn, local echo on, to a caller on loopback: %zu bytes; best of %zu rounds "
      "%.2f MB/s, median %.2f MB/s (%.2f MB per CPU second of the door in the best)\n",
      best.stream.bytes, t.doorRates.size(), door.best, door.median, best.MBPerCpuSecond());
  std::printf(
      "  native baseline, one write() a line: best %.2f MB/s, median %.2f MB/s; the door makes "
      "%.0f %% of it (goals: at least 10 MB/s and 25 %%)\n",
      native.best, native.median, native.best > 0 ? 100 * door.best / native.best : 0.0);
  bench::PrintCounters(best.counters, double(best.stream.bytes));
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
