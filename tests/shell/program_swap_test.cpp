/*
 * Swaps the door out of memory around a simulated child and checks that it comes back unchanged.
 * PrepareSwap reserves a medium (EMS, XMS or a file); SpawnSwapped writes the door to it, runs the
 * child and reads the door back. Tests compare the door's memory before and after, and use the
 * child's callback to look at the machine while the door is away. A swapping run needs a
 * PrepareSwap before it. Failures before the door leaves memory come back as results, while a
 * failed read back ends the process with FFh.
 */
#include "shell/program_swap.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "pc/node_status.h"
#include "tests/shell/swap_machine.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

// Ends in a separator, so a swap file name can be appended, or the folder can be passed alone when
// DOS is to make up the name.
rt::CountedString Folder(const std::filesystem::path& p) {
  return rt::CountedString(("C:" + p.string() + "/").c_str());
}
using testsupport::PrintTo;

struct MediumCase {
  const char* name;
  SwapOptions options;
  // The medium PrepareSwap must choose, given what the options allow and which of EMS and XMS are
  // installed.
  SwapMethod method;
  bool emsOn, xmsOn;
};

class SwapMedium : public SwapMachine, public ::testing::WithParamInterface<MediumCase> {};

// After a child that filled all its memory with its own bytes, the door is back byte
// for byte and the swap space is gone.
TEST_P(SwapMedium, TheDoorComesBackAndTheSwapSpaceIsGone) {
  const MediumCase& c = GetParam();
  if (!c.emsOn) pc::InstallEms(0);
  if (!c.xmsOn) pc::InstallXms(0);
  FillHeap();
  // A further block the door owns, above its own.
  pc::Registers a;
  // DOS function 48h allocates BX paragraphs and returns the segment in AX: 0x80 paragraphs are
  // the 0x800 bytes filled below.
  a.ah = 0x48;
  a.bx = 0x80;
  pc::Intr(0x21, a);
  ASSERT_FALSE(a.flags & pc::kFlagCarry);
  std::memset(pc::Mem(pc::FarPtr(a.ax, 0)), 0x5A, 0x800);
  Door before = Take();
  std::vector<uint8_t> extra = Snapshot(a.ax, 0x80);
  uint16_t ownSize = OwnSize();

  rt::CountedString name = Folder(folder);
  // With optUniqueSwapFile DOS names the file, so only the folder is passed; otherwise the full
  // name is needed.
  if (!(c.options & optUniqueSwapFile)) name = name + rt::CountedString("VELKAN.SWP");
  ASSERT_EQ(PrepareSwap(c.options, name), c.method);
  uint16_t childBlock = 0;
  AddFillingChild("C:\\CHILD.EXE", 9, &childBlock);
  ShellResult result =
      SpawnSwapped(c.options, "C:\\CHILD.EXE", " /x", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil);
  // The low byte is the child's exit code, 9; a high byte of 0 means that the launch itself
  // succeeded.
  EXPECT_EQ(result, 0x0009);
  // The child had the door's memory, all but the resident area.
  EXPECT_GE(childBlock, ownSize - 0x58);
  Door after = Take();
  // Compared to a bool so that a difference does not make gtest print two whole memory images.
  EXPECT_EQ(after.block == before.block, true);
  EXPECT_EQ(after.environment, before.environment);
  EXPECT_EQ(after.chain, before.chain);
  // Read at the old segment: the block must be recreated exactly where it was, since pointers into
  // it would otherwise be wrong.
  EXPECT_EQ(Snapshot(a.ax, 0x80), extra);
  EXPECT_EQ(pc::EmsHandlesInUse(), 0);
  EXPECT_EQ(pc::XmsHandlesInUse(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The low three option bits allow EMS (1), XMS (2) and a file (4), and 0x10 puts XMS first. 0x01C4
// has only the file bit of the three, so a file is used although EMS and XMS are both there.
INSTANTIATE_TEST_SUITE_P(
    Media, SwapMedium,
    ::testing::Values(MediumCase{"EmsFirstWhenBothAreThere", 0x0007, swapEms, true, true},
                      MediumCase{"XmsFirstWith0010h", 0x0017, swapXms, true, true},
                      MediumCase{"XmsWithoutEms", 0x0007, swapXms, false, true},
                      MediumCase{"FileNamedByTheDoor", 0x0007, swapFile, false, false},
                      MediumCase{"FileMadeUniqueByDos", 0x0087, swapFile, false, false},
                      MediumCase{"HiddenFileNotPreallocated", 0x01C4, swapFile, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwapMachine, TheResidentAreaWhileTheChildRuns) {
  ASSERT_EQ(PrepareSwap(0x0001, ""), swapEms);
  uint16_t psp = loaded.pspSegment;
  std::vector<uint8_t> area;
  pc::FarPtr divide;
  pc::AddSimulatedChild("C:\\LOOK.EXE", 0x20, [&](const pc::SimulatedChildRun&) {
    // The area is copied out during the child's run because the door's own bytes are back over it
    // once SpawnSwapped returns.
    const uint8_t* p = pc::Mem(pc::FarPtr(psp, 0));
    area.assign(p, p + 0x590);
    divide = pc::GetVector(0);
    return uint8_t(0);
  });
  ASSERT_EQ(SpawnSwapped(0x0001, "C:\\LOOK.EXE", " A:ONE.TXT TWO", 0, pc::kNil, pc::kNil, pc::kNil,
                         pc::kNil),
            0);
  // Reads a little-endian word of the copied area.
  auto w = [&](size_t at) { return uint16_t(area[at] | area[at + 1] << 8); };
  // The door's own command tail is emptied: a count of 0 and the closing carriage return.
  EXPECT_EQ(area[0x80], 0);
  EXPECT_EQ(area[0x81], 0x0D);
  EXPECT_EQ(w(0x82), 0);  // inherits the door's environment
  // From 0x82 on lies the parameter block for the DOS EXEC call: the environment segment, then far
  // pointers to the command tail and the two FCBs, each with its offset first.
  EXPECT_EQ(w(0x84), resident::kCommandTail);
  EXPECT_EQ(w(0x86), psp);
  EXPECT_EQ(w(0x88), resident::kFcb1);
  EXPECT_EQ(w(0x8C), resident::kFcb2);
  // The first two arguments are parsed into FCBs as COMMAND.COM does: drive number, then name and
  // extension padded with blanks to 8 and 3, without the dot.
  EXPECT_EQ(area[0x60], 1);  // A:
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&area[0x61]), 11), "ONE     TXT");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&area[0x71]), 11), "TWO        ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&area[0xBC])), "C:\\LOOK.EXE");
  // The count covers " A:ONE.TXT TWO", 14 characters with the leading blank, but not the carriage
  // return after it.
  EXPECT_EQ(area[0x10E], 14);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&area[0x10F]), 15), " A:ONE.TXT TWO\r");
  // The PSP's handle table starts at 0x18. The child inherits only the five standard handles; the
  // entries from 5 up read as closed.
  for (int h = 5; h < 20; ++h) EXPECT_EQ(area[0x18 + h], 0xFF) << h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w(0xB6 + 2 * i), 0xFFFF);
  EXPECT_EQ(area[0x28F + offsetof(SwapControlBlock, method)], swapEms);
  EXPECT_EQ(w(0x28F + offsetof(SwapControlBlock, ownBlock)), psp - 1);
  EXPECT_EQ(w(0x2F3), psp - 1);
  // psp - 1 is the memory control block in front of the PSP. 0x590 bytes counted from there end at
  // psp + 0x58, where a new environment is placed in ANewEnvironmentIsCopiedBehindTheResidentArea.
  EXPECT_EQ(w(0x2F3 + 4), 0x590);
  EXPECT_EQ(w(0x317), 0x31A);
  // CFh is the IRET instruction. Vector 0 points at it while the door is out, so a divide error
  // then simply returns instead of jumping into memory the child has taken.
  EXPECT_EQ(area[0x405], 0xCF);
  EXPECT_EQ(divide, pc::FarPtr(psp, 0x405));
  // All back afterwards.
  EXPECT_EQ(pc::GetVector(0), pc::kNil);
  EXPECT_EQ(pc::PeekB(psp, 0x405), 0);
}

TEST_F(SwapMachine, TheDoorsEnvironmentBlockIsSavedAndRecreated) {
  ASSERT_EQ(PrepareSwap(0x0002, ""), swapXms);
  EXPECT_EQ(CurrentSwapControlBlock().otherBlocks, 1);
  // The walk over the door's further blocks starts at the control block one paragraph below the
  // environment.
  EXPECT_EQ(CurrentSwapControlBlock().walkStart, loaded.envSegment - 1);
  Door before = Take();
  uint16_t envSeen = 0xFFFF;
  pc::AddSimulatedChild("C:\\ENV.EXE", 0x20, [&](const pc::SimulatedChildRun&) {
    // The word at 0x2C of a PSP is the segment of its environment.
    envSeen = pc::RawW((uint32_t(loaded.pspSegment) << 4) + 0x2C);
    return uint8_t(0);
  });
  ASSERT_EQ(SpawnSwapped(0x0002, "C:\\ENV.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil), 0);
  EXPECT_EQ(envSeen, 0);  // freed while the child ran
  EXPECT_EQ(Take().chain, before.chain);
  EXPECT_EQ(Take().environment, before.environment);
}

TEST_F(SwapMachine, AnInheritedEnvironmentStaysInMemory) {
  ASSERT_EQ(PrepareSwap(0x4001, ""), swapEms);
  // With 0x4000 in the options the environment is not among the blocks to save; it is recorded as
  // left alone, and the child then reads its strings from there.
  EXPECT_EQ(CurrentSwapControlBlock().otherBlocks, 0);
  EXPECT_EQ(CurrentSwapControlBlock().leftAloneBlock, loaded.envSegment - 1);
  std::vector<std::string> env;
  pc::AddSimulatedChild("C:\\ENV.EXE", 0x20, [&](const pc::SimulatedChildRun& run) {
    env = run.environment;
    return uint8_t(0);
  });
  ASSERT_EQ(SpawnSwapped(0x4001, "C:\\ENV.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil), 0);
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[1], "PROMPT=$p$g");
}

TEST_F(SwapMachine, ANewEnvironmentIsCopiedBehindTheResidentArea) {
  // Each string ends in a zero, and the literal's own closing zero is the empty string that ends
  // the list. The size passed, sizeof text - 1, does not count that last one.
  const char text[] = "PROMPT=[door] $p$g\0X=1\0";
  pc::FarPtr block = rt::GetMem(sizeof text);
  std::memcpy(pc::Mem(block), text, sizeof text);
  ASSERT_EQ(PrepareSwap(0x0001, ""), swapEms);
  std::vector<std::string> env;
  uint16_t envSeg = 0;
  pc::AddSimulatedChild("C:\\ENV.EXE", 0x20, [&](const pc::SimulatedChildRun& run) {
    env = run.environment;
    envSeg = pc::PeekW(loaded.pspSegment, 0x82);
    return uint8_t(0);
  });
  ASSERT_EQ(
      SpawnSwapped(0x0001, "C:\\ENV.EXE", "", sizeof text - 1, block, pc::kNil, pc::kNil, pc::kNil),
      0);
  EXPECT_EQ(env, (std::vector<std::string>{"PROMPT=[door] $p$g", "X=1"}));
  // The first paragraph behind the resident area.
  EXPECT_EQ(envSeg, loaded.pspSegment + 0x58);
}

// Without swapping the child reads the block from its segment: a block on the heap,
// which keeps only 8-byte steps, reaches it whole wherever it starts.
TEST_F(SwapMachine, WithoutSwappingANewEnvironmentReachesTheChildWhereverItStarts) {
  const char text[] = "PROMPT=[door] $p$g\0X=1\0";
  for (uint16_t skew : {0, 8, 3}) {
    SCOPED_TRACE("block at offset " + std::to_string(skew) + " of a paragraph");
    pc::FarPtr space = rt::GetMem(sizeof text + 32);
    // Rounds up to a paragraph and adds the skew: linear 0x12348 with skew 8 becomes 0x12350 + 8,
    // or 1235:0008. At most 15 + 8 bytes are lost, which the 32 extra bytes cover.
    uint32_t at = (space.Linear() + 15) / 16 * 16 + skew;
    pc::FarPtr block(uint16_t(at >> 4), uint16_t(at & 15));
    std::memcpy(pc::Mem(block), text, sizeof text);
    // Taken after the heap block is allocated, so a difference afterwards can only come from the
    // launch.
    uint16_t free = Largest();
    std::vector<std::string> env;
    pc::AddSimulatedChild("C:\\ENV.EXE", 0x20, [&](const pc::SimulatedChildRun& run) {
      env = run.environment;
      return uint8_t(0);
    });
    ASSERT_EQ(SpawnSwapped(kNoSwap, "C:\\ENV.EXE", "", sizeof text - 1, block, pc::kNil, pc::kNil,
                           pc::kNil),
              0);
    EXPECT_EQ(env, (std::vector<std::string>{"PROMPT=[door] $p$g", "X=1"}));
    EXPECT_EQ(Largest(), free) << "the copy was not given back";
    rt::FreeMem(space, sizeof text + 32);
  }
}

TEST_F(SwapMachine, WithoutSwappingTheChildGetsOnlyTheFreeMemory) {
  uint16_t free = Largest();
  uint16_t childBlock = 0;
  FillHeap();
  Door before = Take();
  pc::AddSimulatedChild("C:\\SMALL.EXE", 0x20, [&](const pc::SimulatedChildRun& run) {
    // The word at offset 3 of a memory control block is the block's size in paragraphs; the
    // control block sits one paragraph below the child's PSP.
    childBlock = pc::RawW((uint32_t(run.psp - 1) << 4) + 3);
    return uint8_t(4);
  });
  EXPECT_EQ(SpawnSwapped(kNoSwap, "C:\\SMALL.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil),
            4);
  EXPECT_LT(childBlock, free);
  EXPECT_EQ(Take().block, before.block);
}

TEST_F(SwapMachine, ChainModeEndsWithTheChildsCodeWithoutTheExitChain) {
  AddFillingChild("C:\\NEXT.EXE", 23);
  int code = RunAsProgram([] {
    // The result is not looked at because this call does not return: the process ends with the
    // child's code.
    SpawnSwapped(kChainMode, "C:\\NEXT.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil);
  });
  EXPECT_EQ(code, 23);
  EXPECT_FALSE(exitChainRan);
}

TEST_F(SwapMachine, RedirectionsReachTheChildAndArePutBack) {
  // DOS wants the name zero-terminated, so the zero is made part of the string and size() counts
  // it in both the allocation and the copy.
  std::string outName = "C:" + (folder / "OUT.TXT").string() + '\0';
  pc::FarPtr outText = rt::GetMem(uint16_t(outName.size()));
  std::memcpy(pc::Mem(outText), outName.data(), outName.size());
  ASSERT_EQ(PrepareSwap(0x0001, ""), swapEms);
  pc::AddSimulatedChild("C:\\WRITER.EXE", 0x20, [](const pc::SimulatedChildRun&) {
    pc::FarPtr text(0x9000, 0);
    std::memcpy(pc::Mem(text), "written", 7);
    pc::Registers w;
    w.ah = 0x40;
    w.bx = 1;
    w.cx = 7;
    w.ds = text.seg;
    w.dx = text.ofs;
    pc::Intr(0x21, w);
    return uint8_t(0);
  });
  uint8_t handlesBefore[20];
  // Redirecting handle 1 changes the door's handle table, 20 bytes at 0x18 of the PSP; every entry
  // must be as before afterwards.
  std::memcpy(handlesBefore, pc::Mem(pc::FarPtr(loaded.pspSegment, 0x18)), 20);
  ASSERT_EQ(SpawnSwapped(0x0001, "C:\\WRITER.EXE", "", 0, pc::kNil, pc::kNil, outText, pc::kNil),
            0);
  EXPECT_EQ(ReadHostFile("OUT.TXT"), "written");
  EXPECT_EQ(std::memcmp(handlesBefore, pc::Mem(pc::FarPtr(loaded.pspSegment, 0x18)), 20), 0);
}

// Every failure reported through a result leaves the door as it was and no swap space.
TEST_F(SwapMachine, FailuresBeforeTheChildLeaveNothingBehind) {
  const char bad[] = "C:\\NO\\SUCH\\DIR\\OUT.TXT";
  pc::FarPtr badName = rt::GetMem(sizeof bad);
  std::memcpy(pc::Mem(badName), bad, sizeof bad);
  // Kept because a later step moves the resident code image and has to put it back.
  pc::FarPtr image = ResidentCodeImage();
  Door before = Take();
  // 0101h: no medium allowed or present.
  pc::InstallEms(0);
  pc::InstallXms(0);
  // PrepareSwap reports the error negated and without its class: -1 belongs to 0101h, and -2
  // further down to 0102h.
  EXPECT_EQ(PrepareSwap(0x0003, ""), -1);
  // 0500h: swapping without a medium reserved.
  EXPECT_EQ(SpawnSwapped(0x0003, "C:\\X.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil),
            0x0500);
  pc::InstallEms(1024);
  // 0502h: the medium fails while the door is written.
  ASSERT_EQ(PrepareSwap(0x0001, ""), swapEms);
  // One EMS mapping succeeds and the next fails, so the error strikes while the door is being
  // written and is still in memory.
  pc::TheEmsFaults().mapsBeforeFailure = 1;
  EXPECT_EQ(SpawnSwapped(0x0001, "C:\\X.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil),
            0x0502);
  EXPECT_EQ(pc::EmsHandlesInUse(), 0);
  // The fault must be cleared, or the next PrepareSwap and SpawnSwapped would meet it too.
  pc::TheEmsFaults() = pc::EmsFaults();
  // 0603h: a redirection into a folder that does not exist.
  ASSERT_EQ(PrepareSwap(0x0001, ""), swapEms);
  EXPECT_EQ(SpawnSwapped(0x0001, "C:\\X.EXE", "", 0, pc::kNil, pc::kNil, badName, pc::kNil),
            0x0603);
  EXPECT_EQ(pc::EmsHandlesInUse(), 0);
  // 0102h: resident code inside the resident area.
  SetResidentCodeImage(pc::FarPtr(uint16_t(loaded.pspSegment + 0x20), 0));
  // The image was moved to psp + 0x20, below the area's end at psp + 0x58, so building the
  // resident area would overwrite the code being copied.
  EXPECT_EQ(PrepareSwap(0x0001, ""), -2);
  EXPECT_EQ(SpawnSwapped(0x0001, "C:\\X.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil),
            0x0102);
  SetResidentCodeImage(image);
  Door after = Take();
  EXPECT_EQ(after.block, before.block);
  EXPECT_EQ(after.chain, before.chain);
}

TEST_F(SwapMachine, DosRefusingTheExecGives03nnAfterTheDoorIsBack) {
  FillHeap();
  Door before = Take();
  // The child asks for 0xF000, more than DOS can give it even with the door swapped out.
  pc::AddSimulatedChild("C:\\HUGE.EXE", 0xF000,
                        [](const pc::SimulatedChildRun&) { return uint8_t(0); });
  ASSERT_EQ(PrepareSwap(0x0004, Folder(folder) + rt::CountedString("VELKAN.SWP")), swapFile);
  // The class 03 carries the DOS error in its low byte: 8 is not enough memory, and the 2 further
  // down is file not found.
  EXPECT_EQ(SpawnSwapped(0x0004, "C:\\HUGE.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil),
            0x0308);
  EXPECT_EQ(SpawnSwapped(kNoSwap, "C:\\MISSING.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil),
            0x0302);
  Door after = Take();
  EXPECT_EQ(after.block, before.block);
  EXPECT_EQ(after.chain, before.chain);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(SwapMachine, AFullDiskWhenPreallocatingDeletesTheFile) {
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  // A write past the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
  // the write fail with an error instead, much as on a full disk.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  int got = PrepareSwap(0x0004, Folder(folder) + rt::CountedString("VELKAN.SWP"));
  // Only the soft limit was lowered, so it may be raised again. It is restored before the checks
  // because the limit also applies to files gtest itself may write.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(got, -1);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

struct LostCase {
  const char* name;
  SwapOptions options;
  // -1 leaves that medium's fault unset.
  int emsMaps, xmsMoves;  // successes left before the medium fails while reading back
  bool staysResident;
  bool removesTheFolder = false;  // the swap file's folder taken away while the child runs
};

class DoorLost : public SwapMachine, public ::testing::WithParamInterface<LostCase> {};

// Once the door has left memory a failure cannot be reported: the process ends with
// FFh at once and the exit chain (whose data are gone) does not run.
TEST_P(DoorLost, EndsWithFFhWithoutTheExitChain) {
  const LostCase& c = GetParam();
  // The child breaks the medium for the read back, or stays resident above the
  // resident area.
  pc::nodeStatus.endReason = pc::NodeEnd::kNone;
  pc::AddSimulatedChild("C:\\TSR.EXE", 0x20, [c, this](const pc::SimulatedChildRun&) {
    // The faults are set inside the child because the door has been written out by then. Set
    // earlier, they could strike on the way out, where the failure is still an ordinary result.
    if (c.removesTheFolder) std::filesystem::remove_all(folder);
    if (c.emsMaps >= 0) pc::TheEmsFaults().mapsBeforeFailure = c.emsMaps;
    if (c.xmsMoves >= 0) pc::TheXmsFaults().movesBeforeFailure = c.xmsMoves;
    if (c.staysResident) {
      pc::Registers r;
      // Function 31h ends the child with code 0 but keeps 0x40 paragraphs allocated, so the door
      // cannot get all its memory back.
      r.ax = 0x3100;
      r.dx = 0x40;
      pc::Intr(0x21, r);
    }
    return uint8_t(0);
  });
  // Neither result is checked inside: the process is expected to end within SpawnSwapped, and
  // RunAsProgram hands back its exit code.
  int code = RunAsProgram([&] {
    PrepareSwap(c.options, Folder(folder) + rt::CountedString("VELKAN.SWP"));
    SpawnSwapped(c.options, "C:\\TSR.EXE", "", 0, pc::kNil, pc::kNil, pc::kNil, pc::kNil);
  });
  EXPECT_EQ(code, 0xFF);
  EXPECT_EQ(pc::nodeStatus.endReason, pc::NodeEnd::kNoSwapIn) << "the end says why";
  EXPECT_FALSE(exitChainRan);
  // The swap space does not outlive the process.
  EXPECT_EQ(pc::EmsHandlesInUse(), 0);
  EXPECT_EQ(pc::XmsHandlesInUse(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "VELKAN.SWP"));
}

// For XMS, 0 makes the first move of the read back fail, while 1 lets that one through and fails
// on the block after it.
INSTANTIATE_TEST_SUITE_P(
    Failures, DoorLost,
    ::testing::Values(LostCase{"ResidentChildOverEms", 0x0001, -1, -1, true},
                      LostCase{"ResidentChildOverXms", 0x0002, -1, -1, true},
                      LostCase{"ResidentChildOverFile", 0x0004, -1, -1, true},
                      LostCase{"EmsReadBackFails", 0x0001, 2, -1, false},
                      LostCase{"XmsReadBackFails", 0x0002, -1, 0, false},
                      LostCase{"XmsRecreatingTheNextBlockFails", 0x0002, -1, 1, false},
                      LostCase{"SwapFolderRemoved", 0x0004, -1, -1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkan
