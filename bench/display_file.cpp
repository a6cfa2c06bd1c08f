// A display file to a remote caller: an ANSI screen of about 2 MB shown through
// ShowDisplayFile (one character a DoorWrite, as a door's screens go), next to a native
// program that writes the same file to a loopback socket.
#include <sys/socket.h>
#include <sys/un.h>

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

// The same door with a sysop's watcher on the node's monitor socket that says hello and
// then never reads: its updates pile up in its own queue, never in the door's way.
bench::DoorStream RunWithStalledWatcher(const std::filesystem::path& dir,
                                        const std::string& program) {
  std::filesystem::path counters = dir / "counters";
  std::filesystem::path folder = dir / "mon";
  bench::Door d = bench::StartDoor(
      dir, program,
      {"BENCH_DOOR=1", "BENCH_COUNTERS=" + counters.string(), "VPC_MONITOR=" + folder.string()});
  int watcher = -1;
  for (int i = 0; i < 400 && watcher < 0; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (folder / "node1").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      watcher = fd;
      break;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const char hello[] = {0x01, 0, 6, 0, 1, 1, 0, 0, 0, 0};  // version 1, watch
  if (watcher >= 0) send(watcher, hello, sizeof hello, MSG_NOSIGNAL);
  bench::DoorStream r;
  double cpu0 = bench::CpuMs(d.pid);
  r.stream = bench::ReceiveStream(d.fd, "END\r\n");
  r.cpuMs = bench::CpuMs(d.pid) - cpu0;
  send(d.fd, "x", 1, 0);
  bench::Finish(d);
  if (watcher >= 0) close(watcher);
  r.counters = bench::ReadCounters(counters);
  std::filesystem::remove_all(dir);
  return r;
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
  std::vector<double> stalled;
  for (int round = 0, n = bench::Rounds(); round < n; ++round)
    stalled.push_back(RunWithStalledWatcher(bbsWithScreen(), self).stream.MBps());
  bench::Spread withWatcher = bench::SpreadOf(stalled);
  std::printf(
      "  with a watcher on the node's monitor socket that never reads: best %.2f MB/s, median "
      "%.2f MB/s (%.1f %% of the door alone)\n",
      withWatcher.best, withWatcher.median,
      door.best > 0 ? 100 * withWatcher.best / door.best : 0.0);
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return 0;
}
