/*
 * Runs child programs through DOS EXEC from a loaded parent and checks what the child receives,
 * how its end is reported and what memory is left afterwards. Children are either callbacks
 * registered with the machine or real shell scripts in the fixture's folder, and both go through
 * the same Exec helper, which builds the parameter block and then asks 4Dh for the result. The
 * simulated children, the host process table and the host environment are state outside the
 * fixture object, so they have to be cleared again. The remaining tests call neighbouring DOS
 * functions directly: the memory chain, file name parsing, the remote-drive IOCTLs and writes far
 * beyond a file's end.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "host/host_process.h"
#include "pc/host_process.h"
#include "pc/machine.h"
#include "pc/program_loader.h"
#include "tests/pc/dos_fixture.h"

namespace {

// A program loaded as the door is, with DOS able to run host children.
class DosProcess : public dostest::DosFixture {
 protected:
  // The host process table is set before the parent is loaded and stays until TearDown. WHERE
  // holds a DOS path on purpose: the script tests expect it to reach the child as the host's path
  // for sub.
  void SetUp() override {
    DosFixture::SetUp();
    pc::SetHostProcesses(&host::TheHostProcesses());
    pc::LoadRequest request;
    request.programPath = "D:\\DOOR.EXE";
    request.environment = {"COLOUR=blue", "WHERE=D:\\SUB"};
    request.heapKb = 64;
    loaded = pc::LoadProgram(request);
    ASSERT_EQ(loaded.error, 0);
  }
  // Undoes SetUp in reverse, so the next test starts without this one's children or process table
  // while the base fixture is still up.
  void TearDown() override {
    pc::ClearSimulatedChildren();
    pc::SetHostProcesses(nullptr);
    DosFixture::TearDown();
  }

  // EXEC 4B00h with the tail; the DOS error, or 0 and 4Dh's answer in *result.
  static uint16_t Exec(const std::string& path, const std::string& tail, uint16_t* result = nullptr,
                       uint16_t envSeg = 0) {
    // The block and the tail lie at fixed addresses instead of in memory taken from DOS, so
    // building them does not alter the free memory the tests measure. The block is 14 bytes long
    // and the tail starts at 20h, so they do not overlap.
    pc::FarPtr pb(0x9F00, 0);
    pc::FarPtr tailAt(0x9F00, 0x20);
    // The layout 4B00h reads: the environment segment at 0, where 0 means a copy of the parent's,
    // then far pointers to the tail at 2 and to the two FCBs at 6 and 10, null here.
    pc::SetRawW(pb.Linear(), envSeg);
    pc::SetRawL(pb.Linear() + 2, tailAt.AsDword());
    pc::SetRawL(pb.Linear() + 6, 0);
    pc::SetRawL(pb.Linear() + 10, 0);
    *pc::Mem(tailAt) = uint8_t(tail.size());
    // The count byte leaves out the closing 0Dh. For " a b" the bytes are 4, the four characters,
    // then 0Dh at offset 5.
    std::memcpy(pc::Mem(tailAt + 1), tail.data(), tail.size());
    *pc::Mem(tailAt + uint16_t(1 + tail.size())) = 0x0D;
    pc::Registers r;
    pc::FarPtr name = Text(path);
    r.ds = name.seg;
    r.dx = name.ofs;
    r.es = pb.seg;
    r.bx = pb.ofs;
    r = Call(0x4B00, r);
    if (Failed(r)) return r.ax;
    // 4Dh gives its answer once, so it is asked only when the caller wants it. AH holds the way
    // the child ended and AL its exit code.
    if (result) *result = Call(0x4D00).ax;
    return 0;
  }
  // Standard output redirected into a new file, as a shell's ">" does.
  static void RedirectOutput(const std::string& name) {
    // 46h makes handle 1 refer to the new file. The handle from 3Ch is closed afterwards, and
    // handle 1 keeps the file open for the child to write to.
    pc::Registers r = PathCall(0x3C00, name);
    ASSERT_FALSE(Failed(r));
    uint16_t file = r.ax;
    r = pc::Registers();
    r.bx = file;
    r.cx = 1;
    ASSERT_FALSE(Failed(Call(0x4600, r)));
    CloseHandle(file);
  }
  // FFFFh paragraphs can never be had, so 48h fails without allocating and leaves the size of the
  // largest free block, in paragraphs, in BX.
  static uint16_t Largest() {
    pc::Registers r;
    r.bx = 0xFFFF;
    return Call(0x4800, r).bx;
  }

  // Its pspSegment is the parent every child should name, and the current PSP once EXEC has
  // returned.
  pc::LoadResult loaded;
};

TEST_F(DosProcess, ASimulatedChildGetsTheLargestBlockItsTailAndEnvironment) {
  uint16_t before = Largest();
  pc::SimulatedChildRun seen;
  uint16_t childLargest = 0, childPsp = 0, parentOf = 0;
  // The callback runs inside Exec while the child's PSP is current, so what is true only during
  // the child's life has to be copied out here and checked later.
  pc::AddSimulatedChild("D:\\CHILD.EXE", 0x20, [&](const pc::SimulatedChildRun& run) {
    seen = run;
    childPsp = Call(0x6200).bx;
    parentOf = pc::RawW((uint32_t(run.psp) << 4) + pc::psp::kParent);
    // The memory control block lies one paragraph below the PSP, with the block's size in
    // paragraphs at offset 3. For a PSP at 1234h that word is at linear 12333h.
    childLargest = uint16_t(pc::RawW((uint32_t(run.psp - 1) << 4) + 3));
    return uint8_t(42);
  });
  uint16_t result = 0;
  ASSERT_EQ(Exec("child.exe", " one two", &result), 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seen.tail, " one two");
  EXPECT_EQ(childPsp, seen.psp);
  EXPECT_EQ(parentOf, loaded.pspSegment);
  ASSERT_EQ(seen.environment.size(), 2u);
  EXPECT_EQ(seen.environment[1], "WHERE=D:\\SUB");
  // All of the largest block, less the environment copy placed before it.
  EXPECT_GT(childLargest, before - 0x20);
  // Equality shows that the child's block and its environment copy were both freed and joined up
  // again.
  EXPECT_EQ(Largest(), before);
  EXPECT_EQ(pc::CurrentPsp(), loaded.pspSegment);
  EXPECT_EQ(Call(0x4D00).ax, 0);  // answered once
}

// The expected word is 4Dh's AX: the high byte is 0 for a normal end and 3 for staying resident,
// the low byte the exit code. So 3105h gives 0305h.
TEST_F(DosProcess, HowAChildEnds) {
  uint16_t before = Largest();
  struct Case {
    const char* name;
    pc::SimulatedChild run;
    uint16_t result;
    bool staysResident;
  } cases[] = {
      {"returns", [](const pc::SimulatedChildRun&) { return uint8_t(3); }, 0x0003, false},
      {"ends through 4Ch",
       [](const pc::SimulatedChildRun&) {
         // The code given to 4Ch is the one that counts: the case expects 9, not the 0 on the next
         // line.
         Call(0x4C09);
         return uint8_t(0);
       },
       0x0009, false},
      {"stays resident",
       [](const pc::SimulatedChildRun&) {
         pc::Registers r;
         r.dx = 0x40;
         Call(0x3105, r);
         return uint8_t(0);
       },
       0x0305, true},
  };
  // The resident case has to come last. Its 40h paragraphs stay taken, while before is measured
  // once, so a later case expecting the old size would fail.
  for (const Case& c : cases) {
    pc::AddSimulatedChild("D:\\CHILD.EXE", 0x20, c.run);
    // No case expects FFFFh, so a result that was never filled in cannot pass.
    uint16_t result = 0xFFFF;
    ASSERT_EQ(Exec("D:\\CHILD.EXE", "", &result), 0) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(pc::CurrentPsp(), loaded.pspSegment) << c.name;
    if (c.staysResident) {
      EXPECT_LT(Largest(), before) << c.name;
    } else {
      EXPECT_EQ(Largest(), before) << c.name;
    }
  }
}

TEST_F(DosProcess, ExecErrors) {
  pc::AddSimulatedChild("D:\\BIG.EXE", 0xF000,
                        [](const pc::SimulatedChildRun&) { return uint8_t(0); });
  MakeFile("plain.txt", "text");
  struct Case {
    const char* name;
    std::string path;
    uint16_t error;
  } cases[] = {{"more memory than there is", "BIG.EXE", 0x08},
               {"no such file", "NOTHERE.EXE", 0x02},
               {"no such folder", "D:\\NOPE\\X.EXE", 0x03},
               {"not a program", "plain.txt", 0x0B}};
  // A failed EXEC must give back whatever it had taken by then; each case is measured against the
  // same starting size.
  uint16_t before = Largest();
  for (const Case& c : cases) {
    EXPECT_EQ(Exec(c.path, ""), c.error) << c.name;
    EXPECT_EQ(Largest(), before) << c.name;
  }
}

// The script is started by its DOS name, and its output goes through DOS handle 1 into the file.
// $WHERE shows D:\SUB turned into the host's lower-case folder, and pwd shows that the child runs
// in the host folder behind the DOS current one.
TEST_F(DosProcess, AHostChildWritesThroughTheDosHandlesAndSeesHostPaths) {
  std::filesystem::create_directory(HostPath("sub"));
  MakeFile("run.sh", "#!/bin/sh\necho \"args:$*\"\necho \"where:$WHERE\"\npwd\nexit 5\n");
  // The host needs the execute bit to start a script through its #! line.
  chmod(HostPath("run.sh").c_str(), 0755);
  RedirectOutput("OUT.TXT");

  uint16_t result = 0;
  ASSERT_EQ(Exec("RUN.SH", " a b", &result), 0);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(FileText("OUT.TXT"), "args:a b\nwhere:" + HostPath("sub") + "\n" + dir + "\n");
}

// The host's own value for what the program left as it started with it, even cut at
// 255 characters; what it set itself is mapped back from its DOS form.
TEST_F(DosProcess, AHostChildGetsTheHostsOwnValueOfWhatTheProgramDidNotChange) {
  std::string longPath = "PATH=";
  std::string hostPath = "PATH=";
  // Forty folders make a DOS form of 1434 characters, far beyond the 255 kept in the door's copy
  // below. The two forms differ in drive letters, list separator and slashes.
  for (int i = 0; i < 40; ++i) {
    std::string folder = "/opt/a folder with a long name " + std::to_string(i);
    longPath += (i ? ";C:" : "C:") + folder;
    hostPath += (i ? ":" : "") + folder;
  }
  std::replace(longPath.begin(), longPath.end(), '/', '\\');
  // Each entry pairs the DOS form with the host's own. WHERE in the block differs from its DOS
  // form here, so it counts as changed by the program, and the child must see the sub folder, not
  // /elsewhere.
  pc::SetHostEnvironment({{longPath, hostPath},
                          {"HOMEDIR=C:\\home\\Some Body", "HOMEDIR=/home/Some Body"},
                          {"WHERE=D:\\ELSEWHERE", "WHERE=/elsewhere"}});
  MakeFile("env.sh", "#!/bin/sh\nprintf '%s\\n' \"$PATH\" \"$HOMEDIR\" \"$WHERE\"\n");
  chmod(HostPath("env.sh").c_str(), 0755);
  std::filesystem::create_directory(HostPath("sub"));
  // The door's copy: PATH cut at 255, HOMEDIR as it was, WHERE set by the door itself.
  std::string block = longPath.substr(0, 255) + '\0' + "HOMEDIR=C:\\home\\Some Body" + '\0' +
                      "WHERE=D:\\SUB" + '\0' + '\0';
  // Its segment goes to Exec as the environment, so the child gets this block and not the one the
  // parent was loaded with.
  pc::FarPtr env(0x9E00, 0);
  std::memcpy(pc::Mem(env), block.data(), block.size());
  RedirectOutput("OUT.TXT");
  ASSERT_EQ(Exec("ENV.SH", "", nullptr, env.seg), 0);
  pc::SetHostEnvironment({});
  EXPECT_EQ(FileText("OUT.TXT"),
            hostPath.substr(5) + "\n/home/Some Body\n" + HostPath("sub") + "\n");
}

// What did not fit in DOS's 32 KB block reaches a host child from the host's side, all
// of it, unless the child's block names the variable itself.
TEST_F(DosProcess, AHostChildGetsWhatTheBlockHadNoRoomFor) {
  std::vector<pc::HostEnvironmentEntry> entries;
  entries.push_back({"COMSPEC=C:\\COMMAND.COM", "COMSPEC=/usr/share/velkan/COMMAND.COM"});
  // An entry takes 1006 or 1007 bytes with its closing zero. With 1024 bytes reserved, about 31 of
  // the fifty fit into 32 KB, so the entry at index 40 must be left out.
  for (int i = 0; i < 50; ++i) {
    std::string entry = "BIG" + std::to_string(i) + "=" + std::string(1000, char('a' + i % 26));
    entries.push_back({entry, entry});
  }
  entries.push_back({"COLOUR=red", "COLOUR=red"});
  entries.push_back({"LAST=the end", "LAST=the end"});
  pc::FitEnvironmentBlock(entries, 1024);
  // The count starts with the block's final zero and the 1024 reserved bytes; each kept entry adds
  // its text and one zero.
  size_t used = 1 + 1024, kept = 0;
  for (const pc::HostEnvironmentEntry& e : entries)
    if (e.inBlock) {
      used += e.dos.size() + 1;
      ++kept;
    }
  EXPECT_LE(used, 0x8000u);
  EXPECT_TRUE(entries.front().inBlock) << "the first entry always has room";
  EXPECT_FALSE(entries[40].inBlock);
  EXPECT_TRUE(entries.back().inBlock) << "a short one after the cut still fits";
  EXPECT_GT(kept, 20u);
  pc::SetHostEnvironment(entries);
  // Prints the length of BIG49 and the first character of BIG40, the inner expansion being
  // everything after that character. 40 % 26 is 14, so the letter is 'o'.
  MakeFile(
      "env.sh",
      "#!/bin/sh\nprintf '%s\\n' \"${#BIG49}\" \"${BIG40%${BIG40#?}}\" \"$COLOUR\" \"$LAST\"\n");
  chmod(HostPath("env.sh").c_str(), 0755);
  // The program's block as the loader would have it, with COLOUR set by the program.
  std::string block = "COLOUR=blue";
  // One zero ends the string, the second ends the block.
  block += '\0';
  block += '\0';
  pc::FarPtr env(0x9E00, 0);
  std::memcpy(pc::Mem(env), block.data(), block.size());
  RedirectOutput("OUT.TXT");
  ASSERT_EQ(Exec("ENV.SH", "", nullptr, env.seg), 0);
  pc::SetHostEnvironment({});
  // Both BIG values come from the host's side because they had no room. COLOUR is the block's own.
  // LAST did have room, so its absence from the block means the program removed it, and it prints
  // empty.
  EXPECT_EQ(FileText("OUT.TXT"), "1000\no\nblue\n\n");
}

// The script kills its own shell. The high byte 1 is DOS's code for a program ended by Ctrl+C; the
// low byte is not checked.
TEST_F(DosProcess, AHostChildKilledBySignalEndsAsBrokenOff) {
  MakeFile("die.sh", "#!/bin/sh\nkill -KILL $$\n");
  chmod(HostPath("die.sh").c_str(), 0755);
  uint16_t result = 0;
  ASSERT_EQ(Exec("DIE.SH", "", &result), 0);
  EXPECT_EQ(result >> 8, 1);
}

// The BBS hangs up while a host child runs: the child's process group is hung up at
// once, the EXEC returns, and the door's own handler hears of it afterwards.
TEST_F(DosProcess, AHangUpWhileAHostChildRunsEndsItAndReachesTheDoorAfterwards) {
  MakeFile("wait.sh", "#!/bin/sh\n: > started\nsleep 30\nexit 0\n");
  chmod(HostPath("wait.sh").c_str(), 0755);
  // Runs while EXEC waits for the child. The marker file shows that the script has really started,
  // and raised keeps the hang-up to a single one.
  struct HangUpOnceStarted : pc::HostPump {
    std::string marker;
    bool raised = false;
    void Pump() override {
      if (!raised && std::filesystem::exists(marker)) {
        raised = true;
        pc::RaiseHangup();
      }
    }
  } pump;
  pump.marker = HostPath("started");
  // Static, so the handler can count without a capture and still convert to a plain function. It
  // is set to 0 separately because a static keeps its value if the test runs again.
  static int heard;
  heard = 0;
  pc::SetHangupHandler([] { ++heard; });
  pc::AddPump(&pump);
  auto start = std::chrono::steady_clock::now();
  uint16_t result = 0;
  ASSERT_EQ(Exec("WAIT.SH", "", &result), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // Lets a hang-up still pending reach the handler before the handler is removed. The pump is a
  // local object and must be off the list before the test returns.
  pc::Service();
  pc::RemovePump(&pump);
  pc::SetHangupHandler(nullptr);
  EXPECT_TRUE(pump.raised);
  EXPECT_EQ(result >> 8, 1) << "the child ran to its end";
  // The script would sleep for 30 seconds, so a short time shows that sleep, the shell's own
  // child, did not hold EXEC up either.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(heard, 1);
}

TEST_F(DosProcess, TheHostChildsBlockIsFilledWhileItRuns) {
  MakeFile("quick.sh", "#!/bin/sh\nexit 0\n");
  chmod(HostPath("quick.sh").c_str(), 0755);
  uint16_t seg = 0;
  pc::Registers r;
  r.bx = 0x100;
  // 100h paragraphs are the 1000h bytes marked below.
  r = Call(0x4800, r);
  ASSERT_FALSE(Failed(r));
  seg = r.ax;
  // Freed again, its bytes marked: the next program gets this memory.
  std::memset(pc::Mem(pc::FarPtr(seg, 0)), 0x11, 0x1000);
  r = pc::Registers();
  r.es = seg;
  Call(0x4900, r);
  ASSERT_EQ(Exec("QUICK.SH", ""), 0);
  int kept = 0;
  // The first 100h bytes, the length of a PSP, are not counted. Of the other F00h, fewer than 100h
  // may still hold the mark.
  for (int i = 0x100; i < 0x1000; ++i) kept += *pc::Mem(pc::FarPtr(seg, uint16_t(i))) == 0x11;
  EXPECT_LT(kept, 0x100);
}

TEST_F(DosProcess, ListOfListsLeadsToTheFirstMcb) {
  pc::Registers r = Call(0x5200);
  // The word just below the address 52h returns is the segment of the first memory control block.
  // 'M' marks a block with others after it; the last one has 'Z'.
  uint16_t first = pc::RawW(pc::FarPtr(r.es, uint16_t(r.bx - 2)).Linear());
  EXPECT_EQ(*pc::Mem(pc::FarPtr(first, 0)), 'M');
}

// Option 1 skips leading separators. AL comes back 1 when the name has wildcards and FFh for an
// unknown drive, and drives count from 1 for A:, so Q: is 17 even though it is refused.
TEST_F(DosProcess, ParseFileNameIntoFcb) {
  struct Case {
    const char* name;
    const char* text;
    uint8_t opts;
    uint8_t al;
    uint8_t drive;
    const char* fcbName;
    int consumed;
  } cases[] = {
      {"plain name", "FILE.TXT rest", 1, 0, 0, "FILE    TXT", 8},
      {"drive and lower case", " d:abc.d", 1, 0, 4, "ABC     D  ", 8},
      {"wildcards", "*.B?", 1, 1, 0, "????????B? ", 4},
      {"unknown drive", "q:x", 1, 0xFF, 17, "X          ", 3},
      {"leading separator skipped", ",two", 1, 0, 0, "TWO        ", 4},
      {"nothing", "", 1, 0, 0, "           ", 0},
  };
  for (const Case& c : cases) {
    pc::FarPtr src = Text(c.text);
    pc::FarPtr fcb(0x9F40, 0);
    pc::Registers r;
    r.ds = src.seg;
    r.si = src.ofs;
    r.es = fcb.seg;
    r.di = fcb.ofs;
    r = Call(uint16_t(0x2900 | c.opts), r);
    EXPECT_EQ(r.al, c.al) << c.name;
    EXPECT_EQ(*pc::Mem(fcb), c.drive) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pc::Mem(fcb + 1)), 11), c.fcbName) << c.name;
    // SI is left on the first character not used: for "FILE.TXT rest" that is the space at offset
    // 8.
    EXPECT_EQ(r.si - src.ofs, c.consumed) << c.name;
  }
}

// For a handle, bit 15 of DX means remote; for a drive, bit 12 does. Both must be clear.
TEST_F(DosProcess, RemoteDriveIoctlSaysLocalForALocalFolder) {
  pc::Registers r = PathCall(0x3C00, "LOCAL.TXT");
  uint16_t h = r.ax;
  r = pc::Registers();
  r.bx = h;
  r = Call(0x440A, r);
  EXPECT_FALSE(Failed(r));
  EXPECT_EQ(r.dx & 0x8000, 0);
  r = pc::Registers();
  r.bl = 4;  // D:
  r = Call(0x4409, r);
  EXPECT_EQ(r.dx & 0x1000, 0);
  CloseHandle(h);
}

// Seeking far past the end and writing one byte allocates everything before it, so a
// pre-allocation learns at once whether the disk has room.
class WritePastTheEnd : public DosProcess {
 protected:
  // Returns the byte count DOS reports, or -1 for a DOS error, so a full disk (success with 0
  // bytes) can be told from a failed call. The offset is split over CX:DX: 300000 is 493E0h, so CX
  // is 4 and DX 93E0h.
  int32_t WriteAt(uint32_t offset) {
    pc::Registers r = PathCall(0x3C00, "SPACE.BIN");
    uint16_t h = r.ax;
    r = pc::Registers();
    r.bx = h;
    r.cx = uint16_t(offset >> 16);
    r.dx = uint16_t(offset);
    Call(0x4200, r);
    pc::FarPtr one = Text("x");
    r = pc::Registers();
    r.bx = h;
    r.cx = 1;
    r.ds = one.seg;
    r.dx = one.ofs;
    r = Call(0x4000, r);
    CloseHandle(h);
    return Failed(r) ? -1 : r.ax;
  }
};

TEST_F(WritePastTheEnd, AllocatesTheSpace) {
  ASSERT_EQ(WriteAt(300000), 1);
  struct stat st;
  ASSERT_EQ(stat(HostPath("SPACE.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300001);
  // The size alone would also be right for a file with a hole. st_blocks counts 512-byte units
  // really allocated, which shows the gap was filled.
  EXPECT_GE(int64_t(st.st_blocks) * 512, 300000);
}

TEST_F(WritePastTheEnd, WritesNothingWhenTheSpaceIsNotThere) {
  // A file-size limit stands in for a full disk.
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  rlimit small = old;
  small.rlim_cur = 100000;
  // The signal's default action would end the test process. Ignored, it lets the write fail with
  // an error instead.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  int32_t put = WriteAt(300000);
  // Limit and signal action are restored before the check, as both apply to the whole process and
  // to later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(put, 0);
}

}  // namespace
