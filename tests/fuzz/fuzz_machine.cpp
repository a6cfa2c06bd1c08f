#include "tests/fuzz/fuzz_machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "host/host_clock.h"
#include "host/host_files.h"
#include "kit/console/ansi_console.h"
#include "kit/session/door_session.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/video.h"
#include "rt/crt.h"
#include "rt/exit.h"
#include "rt/heap.h"

namespace fuzz {

namespace {
std::string folder;
bool started = false;
}  // namespace

namespace {

// Host time for an input of its own: every reading moves it one step, so the input runs
// the same way each time, and a wait on the line (at the line's speed, or up to a time
// limit of seconds) costs readings instead of real seconds.
class StepClock : public pc::HostClock {
 public:
  static constexpr int64_t kStepMicros = 100;
  int64_t now = 0;
  int64_t MonotonicMicros() override { return now += kStepMicros; }
  int64_t LocalMicros() override { return 0; }  // the machine's clock is set, not taken
};
StepClock stepClock;

// Memory, devices and DOS as at power-on, with the clock at its fixed start.
void Build(pc::HostClock* clock, double rate) {
  if (folder.empty()) {
    char tmpl[] = "/tmp/velkan_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    folder = tmpl;
  }
  pc::ResetMachine();
  pc::SetHostClock(clock);
  pc::DateTime start;
  start.year = 1995;
  start.month = 1;
  start.day = 2;
  start.weekday = 1;
  start.hour = 9;
  start.minute = 5;
  pc::StartClockAt(start, rate);
  pc::InstallVideo(pc::VideoKind::Vga);
  pc::InstallKeyboard();
  pc::InstallPic();
  pc::SetHostFiles(&host::TheHostFiles());
  pc::DosConfig config;
  config.currentFolder = folder;
  pc::InstallDos(config);
  rt::InitCrt();
  // A heap of its own for the serial layer's records (nothing here asks DOS for memory).
  rt::InitHeap(pc::FarPtr{0x6000, 0}, 0x2000);
}

void ResetSession() {
  pc::PokeW(0x40, 0x1A, pc::PeekW(0x40, 0x1C));  // an empty key buffer
  velkan::session = velkan::DoorSession{};
  velkan::session.carrierCheck = false;
  velkan::session.timeLimitEnforced = false;
  rt::ExitProc = nullptr;
  rt::IoChecking = true;
  rt::FileMode = 2;
  rt::TextAttr = 0x07;
  rt::Window(1, 1, 80, 25);
  rt::ClrScr();
  velkan::InitLocalScreen();
}

}  // namespace

void StartMachine() {
  if (!started) Build(&host::TheRealClock(), 100000.0);
  started = true;
  ResetSession();
}

void StartFreshMachine() {
  stepClock.now = 0;
  Build(&stepClock, 1.0);
  started = true;
  ResetSession();
}

const std::string& Folder() {
  return folder;
}

void WriteFile(const std::string& name, const uint8_t* data, size_t n) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

int RunAsProgram(void (*body)()) {
  return rt::RunProgram(body);
}

rt::CountedString Text(const uint8_t* data, size_t n) {
  if (n > 255) n = 255;
  return rt::CountedString(std::string(reinterpret_cast<const char*>(data), n));
}

}  // namespace fuzz
