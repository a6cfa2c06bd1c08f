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

void StartMachine() {
  if (!started) {
    char tmpl[] = "/tmp/velkan_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    folder = tmpl;
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::DateTime start;
    start.year = 1995;
    start.month = 1;
    start.day = 2;
    start.weekday = 1;
    start.hour = 9;
    start.minute = 5;
    pc::StartClockAt(start, 100000.0);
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
    started = true;
  }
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
