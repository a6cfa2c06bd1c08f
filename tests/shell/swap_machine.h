// The door loaded in the virtual DOS as it is at a session: an environment block, the
// PSP and its block with the image and the heap, EMS and XMS; with simulated children
// that use the memory they get, and a way to run code as the program so that its end
// (a hard exit included) comes back as an exit code.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "pc/bios.h"
#include "pc/cpu.h"
#include "pc/ems.h"
#include "pc/program_loader.h"
#include "pc/xms.h"
#include "rt/exit.h"
#include "rt/heap.h"
#include "tests/support/dos_folder.h"

namespace velkan {

class SwapMachine : public DosFolderTest {
 protected:
  void SetUp() override {
    DosFolderTest::SetUp();
    if (dosMajor != 6) {
      pc::DosConfig config;
      config.currentFolder = folder.string();
      config.versionMajor = dosMajor;
      config.versionMinor = 0;
      pc::InstallDos(config);
    }
    pc::InstallBios(pc::MachineKind::kAt);
    pc::InstallEms(1024);
    pc::InstallXms(1024);
    pc::LoadRequest request;
    request.programPath = "C:\\DOORS\\TARNELIX.EXE";
    request.environment = environment;
    request.heapKb = 64;
    loaded = pc::LoadProgram(request);
    ASSERT_EQ(loaded.error, 0);
    rt::InitHeap(loaded.heapStart, loaded.heapParagraphs);
    rt::ExitProc = nullptr;
    exitChainRan = false;
  }
  void TearDown() override {
    pc::ClearSimulatedChildren();
    pc::TheEmsFaults() = pc::EmsFaults();
    pc::TheXmsFaults() = pc::XmsFaults();
    DosFolderTest::TearDown();
  }

  // Heap records filled with a pattern, as port records and rings would be.
  void FillHeap() {
    for (int i = 0; i < 6; ++i) {
      pc::FarPtr p = rt::GetMem(4000);
      for (int k = 0; k < 4000; ++k) *pc::Mem(p + uint16_t(k)) = uint8_t(i * 31 + k * 7);
    }
  }
  std::vector<uint8_t> Snapshot(uint16_t seg, uint32_t paragraphs) const {
    const uint8_t* p = pc::Mem(pc::FarPtr(seg, 0));
    return std::vector<uint8_t>(p, p + paragraphs * 16);
  }
  uint16_t OwnSize() const { return pc::RawW((uint32_t(loaded.pspSegment - 1) << 4) + 3); }
  // The door's block above the resident area, the environment block and the MCB chain.
  struct Door {
    std::vector<uint8_t> block, environment, chain;
  };
  Door Take() const {
    Door d;
    d.block = Snapshot(uint16_t(loaded.pspSegment + 0x58), OwnSize() - 0x58u);
    uint16_t env = pc::RawW((uint32_t(loaded.pspSegment) << 4) + 0x2C);
    d.environment = Snapshot(env, 2);
    for (uint16_t m = pc::kFirstMcbSeg;;) {
      const uint8_t* h = pc::Mem(pc::FarPtr(m, 0));
      d.chain.insert(d.chain.end(), h, h + 5);
      if (h[0] != 'M') break;
      m = uint16_t(m + 1 + pc::RawW((uint32_t(m) << 4) + 3));
    }
    return d;
  }
  static uint16_t Largest() {
    pc::Registers r;
    r.ah = 0x48;
    r.bx = 0xFFFF;
    pc::Intr(0x21, r);
    return r.bx;
  }

  // A child that fills the whole block it got with bytes of its own and reports the
  // size of that block.
  void AddFillingChild(const char* path, uint8_t code, uint16_t* blockSize = nullptr) {
    pc::AddSimulatedChild(path, 0x20, [code, blockSize](const pc::SimulatedChildRun& run) {
      uint16_t size = pc::RawW((uint32_t(run.psp - 1) << 4) + 3);
      if (blockSize) *blockSize = size;
      std::memset(pc::Mem(pc::FarPtr(uint16_t(run.psp + 0x10), 0)), 0xEE, (size - 0x10u) * 16);
      return code;
    });
  }

  // Runs body as the program's main block; returns the exit code.
  int RunAsProgram(std::function<void()> body) {
    static std::function<void()> current;
    current = std::move(body);
    rt::ExitProc = [] { exitChainRan = true; };
    int code = rt::RunProgram([] { current(); });
    rt::ExitProc = nullptr;
    return code;
  }

  uint8_t dosMajor = 6;
  std::vector<std::string> environment = {"COMSPEC=C:\\COMMAND.COM", "PROMPT=$p$g", "PATH=C:\\DOS"};
  pc::LoadResult loaded;
  static inline bool exitChainRan = false;
};

}  // namespace velkan
