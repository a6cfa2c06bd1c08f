// A small program on the virtual PC for trying the local console: a few coloured
// cells and CP437 glyphs, then one key read and shown as its BIOS codes.
//   vpcscreen [--pidfile FILE] [--rows50]
// --rows50 first switches the screen to 50 rows (the 8x8 font) and marks the last one.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/host_clock.h"
#include "host/poller.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/speaker.h"
#include "pc/video.h"

namespace {

void Put(int row, int col, const char* text, uint8_t attr) {
  for (; *text; ++text, ++col)
    pc::PokeW(0xB800, uint16_t((row * 80 + col) * 2), uint16_t((attr << 8) | uint8_t(*text)));
}

void Goto(int row, int col) {
  pc::Registers r;
  r.ah = 0x02;
  r.dh = uint8_t(row);
  r.dl = uint8_t(col);
  pc::Intr(0x10, r);
}

}  // namespace

int main(int argc, char** argv) {
  bool rows50 = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--rows50") == 0) rows50 = true;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pidfile") == 0) {
      if (std::FILE* f = std::fopen(argv[i + 1], "w")) {
        std::fprintf(f, "%d\n", int(getpid()));
        std::fclose(f);
      }
    }
  }
  pc::ResetMachine();
  pc::SetHostClock(&host::TheRealClock());
  pc::SetHostWaiter(&host::ThePoller());
  pc::InstallVideo(pc::VideoKind::Vga);
  pc::InstallKeyboard();
  pc::InstallSpeaker();
  host::InstallSignalHandlers();
  host::ConsoleGuard guard;
  host::StartConsole(host::ConsoleMode::Auto);
  if (rows50) {
    pc::Registers r;
    r.ax = 0x1112;
    r.bl = 0;
    pc::Intr(0x10, r);
    Put(pc::VideoRows() - 1, 0, "LAST ROW", 0x70);
  }

  Put(0, 0, "VPCSCREEN", 0x1E);                         // yellow on blue
  Put(0, 10, "RED", 0x4F);                              // white on red
  Put(0, 14, "GREEN", 0x0A);                            // light green on black
  Put(1, 0, "\xC9\xCD\xBB\x01\x03\xB0\xB1\xDB", 0x07);  // box corners, a face, a heart, shades
  Put(2, 0, "Press a key", 0x07);
  Goto(3, 0);

  int signal = 0;
  for (;;) {
    if ((signal = host::TakePendingSignal()) != 0) break;
    pc::Registers r;
    r.ah = 0x01;
    pc::Intr(0x16, r);
    if (!(r.flags & pc::kFlagZero)) break;
    pc::Idle();
  }
  char line[64];
  if (signal) {
    std::snprintf(line, sizeof line, "SIGNAL %d", signal);
  } else {
    pc::Registers r;
    r.ah = 0x00;
    pc::Intr(0x16, r);
    std::snprintf(line, sizeof line, "KEY %02X %02X %02X", r.al, r.ah,
                  pc::PeekB(pc::bda::kSeg, pc::bda::kShiftFlags));
  }
  Put(3, 0, line, 0x07);
  Goto(4, 0);
  host::StopConsole();
  return signal ? 3 : 0;
}
