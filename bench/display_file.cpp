// A display file to a remote caller: an ANSI screen of about 2 MB shown through
// ShowDisplayFile (one character a DoorWrite, as a door's screens go), next to a native
// program that writes the same file to a loopback socket.
#include <fstream>

#include "bench/bench_support.h"
#include "bench/door_counters.h"
#include "host/boot.h"
#include "kit/console/file_display.h"
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "kit/session/session_startup.h"
#include "rt/exit.h"

namespace {

constexpr const char* kScreen = "BENCHSCR.ANS";

// Colour changes, box characters from the upper half of CP437 and plain text, 80 columns a
// line; nothing the pipeline would translate (no "|" or "@").
std::string ScreenText() {
  int lines = std::getenv("BENCH_LINES") ? std::atoi(std::getenv("BENCH_LINES")) : 25000;
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "\x1b[1;3" + std::to_string(i % 8) + "m";
    for (int k = 0; k < 10; ++k) s += "\xC9\xCD\xCD\xBB";
    s += "\x1b[0m";
    for (int k = 0; k < 40; ++k) s += char('a' + (i + k) % 26);
    s += "\r\n";
  }
  return s;
}

void ShowMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  velkan::ShowDisplayFile(kScreen, false);
  velkan::DoorWriteLn("END");
  bench::WriteCounters();
  velkan::DoorReadKey();
  rt::Halt(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, ShowMain);
  std::string text = ScreenText();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string load0 = bench::Load();

  auto writeAll = [&](int fd) {
    std::string all = text + "END\r\n";
    for (size_t at = 0; at < all.size();) {
      ssize_t k = write(fd, all.data() + at, std::min<size_t>(65536, all.size() - at));
      if (k <= 0) return;
      at += size_t(k);
    }
  };
  auto bbsWithScreen = [&] {
    auto dir = bench::MakeRemoteBbs();
    std::ofstream(dir / kScreen, std::ios::binary) << text;
    return dir;
  };
  const std::vector<bench::Baseline> baselines = {
      {"the file written in 64 KiB pieces", [&] { return bench::StartNative(writeAll); }},
  };
  bench::Turns t = bench::TakeTurns(baselines, bbsWithScreen, self);
  const bench::DoorStream& best = t.best;
  bench::Spread door = t.DoorSpread();

  std::printf(
      "ShowDisplayFile of a %zu-byte ANSI screen to a remote caller: best of %zu rounds "
      "%.2f MB/s, median %.2f MB/s (%.2f MB per CPU second of the door in the best; goal: at "
      "least 5 MB/s)\n",
      text.size(), t.doorRates.size(), door.best, door.median, best.MBPerCpuSecond());
  std::printf(
      "  the baseline a plain process on a loopback TCP socket with the door's socket "
      "options (none set)\n");
  bench::PrintBaselines(baselines, t);
  bench::PrintCounters(best.counters, double(best.stream.bytes));
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
