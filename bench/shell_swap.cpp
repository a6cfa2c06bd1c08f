// The DOS shell's costs: the time to swap the door out and back in for each medium
// (a door with a 256 KiB heap, a child that fills all the memory it gets), and the CPU
// the door uses while it waits 3 s for a host child.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/host_clock.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "host/poller.h"
#include "pc/bios.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/ems.h"
#include "pc/host_process.h"
#include "pc/machine.h"
#include "pc/program_loader.h"
#include "pc/xms.h"
#include "rt/heap.h"
#include "shell/program_swap.h"

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// User plus system time of this process alone. RUSAGE_SELF leaves children out, so what the
// waited-for script uses is not charged to the door.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Must be set before Boot, which makes it the current DOS folder; the swap file and the script are
// put there too.
std::string folder;

// Builds the machine from the bottom up: clock, waiter, files and processes of the host first,
// then DOS, BIOS, EMS and XMS, and last the program whose heap the loader's result places.
void Boot() {
  pc::ResetMachine();
  pc::SetHostClock(&host::TheRealClock());
  pc::StartClockFromHost();
  pc::SetHostWaiter(&host::ThePoller());
  pc::SetHostFiles(&host::TheHostFiles());
  pc::SetHostProcesses(&host::TheHostProcesses());
  pc::DosConfig c;
  c.currentFolder = folder;
  pc::InstallDos(c);
  pc::InstallBios(pc::MachineKind::kAt);
  pc::InstallEms(4096);
  pc::InstallXms(4096);
  pc::LoadRequest request;
  request.programPath = "C:\\DOORS\\TARNELIX.EXE";
  request.environment = {"PROMPT=$p$g"};
  request.heapKb = 256;
  pc::LoadResult loaded = pc::LoadProgram(request);
  rt::InitHeap(loaded.heapStart, loaded.heapParagraphs);
  pc::AddSimulatedChild("C:\\FILL.EXE", 0x20, [](const pc::SimulatedChildRun& run) {
    // The paragraph before the PSP is the child's DOS memory control block, whose word at offset 3
    // is the block's size in paragraphs.
    uint16_t size = pc::RawW((uint32_t(run.psp - 1) << 4) + 3);
    // Fills everything behind the 10h paragraphs of the PSP. A block of 1000h paragraphs gets FF0h
    // * 16 = 65280 bytes, so memory the door did not get back from the swap medium would hold EEh.
    std::memset(pc::Mem(pc::FarPtr(uint16_t(run.psp + 0x10), 0)), 0xEE, (size - 0x10u) * 16);
    return uint8_t(0);
  });
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velkan_bench_shell_XXXXXX";
  folder = mkdtemp(tmpl);
  Boot();
  struct Medium {
    const char* name;
    velkan::SwapOptions options;
  } media[] = {{"EMS", 0x0001}, {"XMS", 0x0002}, {"file", 0x0004}};
  for (const Medium& m : media) {
    constexpr int kRounds = 50;
    double t0 = NowMs();
    int bad = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::string name = "C:" + folder + "/VELKAN.SWP";
      // Preparing is part of each round and of its time. Preparing and spawning are counted apart,
      // so one round can add two failures.
      if (velkan::PrepareSwap(m.options, name.c_str()) < 0) ++bad;
      if (velkan::SpawnSwapped(m.options, "C:\\FILL.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil,
                               pc::kNil) != 0)
        ++bad;
    }
    double t = (NowMs() - t0) / kRounds;
    std::printf("swap out and in through %-4s: %.2f ms a round (%d failures)\n", m.name, t, bad);
  }

  std::string script = folder + "/WAIT.SH";
  std::ofstream(script) << "#!/bin/sh\nsleep 3\n";
  chmod(script.c_str(), 0755);
  std::string dosName = "WAIT.SH";
  // Scratch memory at segment 9F00h: the program name at 0, the EXEC parameter block at 40h and
  // the command tail at 80h.
  pc::FarPtr name(0x9F00, 0), pb(0x9F00, 0x40);
  std::memcpy(pc::Mem(name), dosName.c_str(), dosName.size() + 1);
  // A zero environment segment in the block lets the child inherit the parent's environment.
  std::memset(pc::Mem(pb), 0, 14);
  pc::PokeL(pb + 2, pc::FarPtr(0x9F00, 0x80).AsDword());
  // An empty command tail: length 0, then the carriage return that ends it.
  pc::PokeB(0x9F00, 0x80, 0);
  pc::PokeB(0x9F00, 0x81, 0x0D);
  pc::Registers r;
  // DOS EXEC, load and run: DS:DX points to the name and ES:BX to the parameter block. The carry
  // flag reports failure afterwards.
  r.ax = 0x4B00;
  r.ds = name.seg;
  r.dx = name.ofs;
  r.es = pb.seg;
  r.bx = pb.ofs;
  double cpu0 = CpuMs(), t0 = NowMs();
  pc::Intr(0x21, r);
  double cpu = CpuMs() - cpu0, t = NowMs() - t0;
  std::printf("waiting for a host child: %.0f ms of CPU in %.1f s = %.2f %% of one core%s\n", cpu,
              t / 1000, 100.0 * cpu / t, (r.flags & pc::kFlagCarry) ? " (EXEC failed)" : "");
  std::filesystem::remove_all(folder);
  return 0;
}
