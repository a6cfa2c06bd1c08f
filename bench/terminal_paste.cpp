// A long paste into the local console: 1.6 MB typed into the terminal (a pty here) while
// the machine idles, until the console has read it all. Also the key decoder alone.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/host_clock.h"
#include "host/key_decoder.h"
#include "host/poller.h"
#include "host/terminal.h"
#include "pc/clock.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Text with arrows and box characters in it, as a sysop might paste a screen.
std::string PasteText(size_t size) {
  const std::string line =
      "The quick brown fox \xe2\x94\x80\xe2\x94\x80 jumps \x1b[A over the lazy dog.\r";
  std::string text;
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

double DecoderMs(const std::string& text) {
  host::KeyDecoder d;
  size_t keys = 0;
  double t0 = NowMs();
  for (size_t at = 0; at < text.size(); at += 4096) {
    size_t n = std::min<size_t>(4096, text.size() - at);
    d.Feed(reinterpret_cast<const uint8_t*>(text.data() + at), n);
    host::BiosKey k;
    while (d.Next(k)) ++keys;
  }
  double ms = NowMs() - t0;
  if (keys == 0) std::printf("no keys decoded\n");
  return ms;
}

}  // namespace

int main() {
  const size_t size =
      std::getenv("BENCH_BYTES") ? size_t(std::atol(std::getenv("BENCH_BYTES"))) : 1600000;
  std::string text = PasteText(size);
  std::printf("key decoder alone: %zu bytes in %.1f ms\n", size, DecoderMs(text));
  std::fflush(stdout);

  int master = -1, slave = -1;
  winsize ws{25, 80, 0, 0};
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::printf("no pty\n");
    return 1;
  }
  int report = dup(1);
  dup2(slave, 0);
  dup2(slave, 1);
  setenv("TERM", "xterm-256color", 1);
  pc::ResetMachine();
  pc::SetHostClock(&host::TheRealClock());
  pc::SetHostWaiter(&host::ThePoller());
  pc::InstallVideo(pc::VideoKind::Vga);
  pc::InstallKeyboard();

  // The terminal's side: what the console draws is read and thrown away.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!done) {
      if (read(master, buf, sizeof buf) <= 0) break;
    }
  });
  if (!host::StartTerminal()) {
    std::fprintf(stderr, "the console did not start on the pty\n");
    return 1;
  }
  double t0 = NowMs();
  std::atomic<bool> written{false};
  std::thread typist([&] {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(master, text.data() + at, std::min<size_t>(4096, text.size() - at));
      if (n <= 0) break;
      at += size_t(n);
    }
    written = true;
  });
  int queued = 1;
  while (!written || queued > 0) {
    pc::Idle();
    ioctl(0, FIONREAD, &queued);
  }
  double ms = NowMs() - t0;
  typist.join();
  host::StopTerminal(false);
  done = true;
  // The slave's last descriptors gone, the drain's read ends.
  close(0);
  close(1);
  close(slave);
  drain.join();
  close(master);
  dprintf(report,
          "paste into the console: %zu bytes read in %.1f ms (%.1f MB/s), %d keys left queued\n",
          size, ms, size / 1000.0 / ms, pc::KeysQueued());
  return 0;
}
