// Output throughput: bytes a second through DoorWriteLn to a caller on loopback, with
// the local echo through the ANSI interpreter on, next to native programs that write
// the same lines to a loopback socket with the door's socket options: one write() a
// line, and in 8 KiB pieces.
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

// The same bytes gathered into pieces of 8 KiB, the size at which the door's socket line
// writes what it has gathered.
void NativeGatheringWriter(int fd) {
  std::string line = LineText() + "\r\n", piece;
  auto flush = [&] {
    for (size_t at = 0; at < piece.size();) {
      ssize_t k = write(fd, piece.data() + at, piece.size() - at);
      if (k <= 0) return false;
      at += size_t(k);
    }
    piece.clear();
    return true;
  };
  for (int i = 0, n = Lines(); i < n; ++i) {
    if (piece.size() + line.size() > 8192 && !flush()) return;
    piece += line;
  }
  piece += "END\r\n";
  flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, WriterMain);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string load0 = bench::Load();

  const std::vector<bench::Baseline> baselines = {
      {"one write() a line", [] { return bench::StartNative(NativeWriter); }},
      {"the lines gathered into 8 KiB writes",
       [] { return bench::StartNative(NativeGatheringWriter); }},
  };
  bench::Turns t = bench::TakeTurns(
      baselines, [] { return bench::MakeRemoteBbs(); }, self);
  const bench::DoorStream& best = t.best;
  bench::Spread door = t.DoorSpread();

  std::printf(
      "DoorWriteLn, local echo on, to a caller on loopback: %zu bytes; best of %zu rounds "
      "%.2f MB/s, median %.2f MB/s (%.2f MB per CPU second of the door in the best; goals: at "
      "least 10 MB/s and a quarter of the first baseline)\n",
      best.stream.bytes, t.doorRates.size(), door.best, door.median, best.MBPerCpuSecond());
  std::printf(
      "  each baseline a plain process on a loopback TCP socket with the door's socket "
      "options (none set: Nagle on, the kernel's buffers)\n");
  bench::PrintBaselines(baselines, t);
  bench::PrintCounters(best.counters, double(best.stream.bytes));
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
