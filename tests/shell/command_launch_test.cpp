/*
 * Checks how the shell launcher turns a program name and an argument text into a run: environment
 * table, command processor, program search, redirections, swap file placement and path resolution.
 * Programs are files in a scratch folder that are also registered as simulated children. Run
 * launches one through ShellRun, and the child's callback leaves its path, tail and environment in
 * the fixture for the test to compare. The shell is initialised before and after each test so that
 * variables set in one do not reach the next.
 */
#include "shell/command_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "shell/program_swap.h"
#include "shell/shell_env.h"
#include "tests/shell/swap_machine.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

// Programs in the scratch folder, run as simulated children that note how they were run.
class ShellLaunchBase : public SwapMachine {
 protected:
  void SetUp() override {
    SwapMachine::SetUp();
    InitShell();
  }
  void TearDown() override {
    InitShell();
    SwapMachine::TearDown();
  }
  // Drive C: stands for the host's root, so folder /tmp/x and "P1/A.EXE" give C:\tmp\x\P1\A.EXE.
  // An empty rel yields the folder with a trailing backslash, which callers use to append a name
  // directly.
  std::string DosPath(const std::string& rel) const {
    std::string s = "C:" + (folder / rel).string();
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  // A program file that runs as a simulated child.
  void Program(const std::string& rel, uint8_t code = 0) {
    // A program needs both halves: the host file lets the search find it, and the registration
    // under the same DOS path supplies what happens when it runs. The callback copies path and
    // code because it runs long after this method has returned.
    std::filesystem::create_directories((folder / rel).parent_path());
    WriteHostFile(rel, "MZ");
    std::string path = DosPath(rel);
    pc::AddSimulatedChild(path, 0x20, [this, path, code](const pc::SimulatedChildRun& run) {
      ran = path;
      tail = run.tail;
      childEnvironment = run.environment;
      return code;
    });
  }
  std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
  }
  ShellResult Run(const char* program, const char* arguments, SwapOptions options = 0x0207) {
    // Cleared so that a launch that never reaches a child cannot pass on the values of the one
    // before. childEnvironment is not cleared and keeps the last child's strings.
    ran.clear();
    tail.clear();
    // 0xFFFF is the free memory that would let the door stay in; no machine has that much, so
    // these runs swap. WithEnoughFreeMemoryTheDoorStaysIn passes 0x0100 instead.
    return ShellRun(program, arguments, options, 0xFFFF, true);
  }
  // No EMS or XMS and TMP here: LOOK.EXE, when run, notes the swap file's name in seen.
  void SwapToAFileOnRunningLook(std::string& seen) {
    // With both memory media gone only a file is left to swap to. Registering LOOK.EXE again
    // replaces the callback that Program gave it, so these runs set seen and not ran. The callback
    // holds seen by reference, so the caller's string must live until the run is over.
    pc::InstallEms(0);
    pc::InstallXms(0);
    Program("LOOK.EXE");
    pc::AddSimulatedChild(DosPath("LOOK.EXE"), 0x20, [&seen](const pc::SimulatedChildRun&) {
      seen = CurrentSwapControlBlock().swapFileName;
      return uint8_t(0);
    });
    ShellSetEnv(("TMP=" + DosPath("")).c_str());
  }
  std::string ran, tail;
  std::vector<std::string> childEnvironment;
};

class ShellLaunch : public ShellLaunchBase {};

TEST_F(ShellLaunch, TheEnvironmentTableSetsAndRemovesVariables) {
  EXPECT_EQ(ShellGetEnv("prompt").Std(), "$p$g");
  // Names are matched without regard to case: set as "prompt", the variable is read back as PROMPT
  // and reaches the child in capitals.
  ShellSetEnv("prompt=Door $p");
  EXPECT_EQ(ShellGetEnv("PROMPT").Std(), "Door $p");
  ShellSetEnv("NEW=Value");
  // An empty value removes the variable, and a text without "=" adds nothing. The child's list
  // below proves both, as neither PATH nor NOEQUALS is in it.
  ShellSetEnv("PATH=");
  ShellSetEnv("NOEQUALS");
  EXPECT_EQ(ShellGetEnv("PATH").Std(), "");
  Program("SHELL.COM");
  ShellSetEnv(("COMSPEC=" + DosPath("SHELL.COM")).c_str());
  ASSERT_EQ(Run("", ""), 0);
  // The order counts too: COMSPEC comes first although it was set last.
  EXPECT_EQ(childEnvironment, (std::vector<std::string>{"COMSPEC=" + DosPath("SHELL.COM"),
                                                        "PROMPT=Door $p", "NEW=Value"}));
  ShellSetEnv("PROMPT=");
  ASSERT_EQ(Run("", ""), 0);
  EXPECT_EQ(childEnvironment.size(), 2u);
}

TEST_F(ShellLaunch, ComspecWithSwitchesGivesTheCommandProcessorItsArguments) {
  Program("SHELL.COM");
  // The leading blanks are skipped and the value is split at its first "/". The switches keep a
  // blank behind them, so the caller's "/C dir" can follow directly.
  ShellSetEnv(("COMSPEC=  " + DosPath("SHELL.COM") + " /E:1024").c_str());
  ASSERT_EQ(Run("", "/C dir"), 0);
  EXPECT_EQ(ran, DosPath("SHELL.COM"));
  EXPECT_EQ(tail, "/E:1024 /C dir");
  EXPECT_EQ(CommandProcessorArguments().Std(), "/E:1024 ");
}

TEST_F(ShellLaunch, WithoutACommandProcessorShellsAndBatchFilesGive0207h) {
  WriteHostFile("JOB.BAT", "echo");
  // An empty program name asks for a shell and JOB is found as a batch file. Both need the command
  // processor, so JOB gives 0x0207 and not the 0x0200 of a name that is not found.
  ShellSetEnv("COMSPEC=");
  EXPECT_EQ(Run("", ""), 0x0207);
  EXPECT_EQ(Run("JOB", ""), 0x0207);
}

// A host path left in COMSPEC is cut at its first "/" to nothing: the command processor
// is then looked for by its name, as with no COMSPEC at all.
TEST_F(ShellLaunch, AComspecThatIsOnlySwitchesFindsCommandComByName) {
  Program("COMMAND.COM");
  ShellSetEnv("COMSPEC=/nowhere/at/all/COMMAND.COM");
  ASSERT_EQ(Run("", "/C dir"), 0);
  EXPECT_EQ(ran, DosPath("COMMAND.COM"));
  EXPECT_EQ(tail, "/C dir");
}

TEST_F(ShellLaunch, ABatchFileRunsThroughTheCommandProcessor) {
  Program("SHELL.COM");
  WriteHostFile("JOB.BAT", "echo");
  ShellSetEnv(("COMSPEC=" + DosPath("SHELL.COM")).c_str());
  ASSERT_EQ(Run("job", "A B"), 0);
  // The directory as DOS gives it back, the name as it was typed.
  EXPECT_EQ(tail, "/c " + Upper(DosPath("")) + "job.BAT A B");
}

TEST_F(ShellLaunch, ProgramSearchOrder) {
  // Each program ends with a code of its own, 1 to 6, so the result alone tells which file ran.
  Program("TOOL.COM", 1);
  Program("TOOL.EXE", 2);
  WriteHostFile("TOOL.BAT", "");
  Program("P1/ONLY.EXE", 3);
  Program("P2/ONLY.COM", 4);
  Program("P2/SECOND.EXE", 5);
  Program("SUB/TOOL.EXE", 6);
  // The PATH holds a folder that does not exist, an empty element and one with a trailing
  // backslash; the search has to get past the first two and accept the third.
  ShellSetEnv(
      ("PATH=" + DosPath("NOTHERE") + ";;" + DosPath("P1") + ";" + DosPath("P2") + "\\").c_str());
  // ONLY gives 3 and not 4: P1 is searched for all extensions before P2, so the .EXE in P1 beats
  // the .COM in P2. SUB\ONLY gives 0x0200 although PATH would find ONLY, because a given directory
  // rules PATH out.
  struct Case {
    const char* name;
    const char* program;
    ShellResult result;
  } cases[] = {
      {".COM before .EXE before .BAT", "tool", 1},
      {"an extension given", "TOOL.EXE", 2},
      {"PATH elements in order", "ONLY", 3},
      {"further along PATH", "SECOND", 5},
      {"a directory given is looked in only", "SUB\\TOOL", 6},
      {"not on the given directory", "SUB\\ONLY", 0x0200},
      {"not anywhere", "MISSING", 0x0200},
      {"a folder that does not exist", "NONE\\X.EXE", 0x0202},
      {"a drive letter that is not a letter", "1:X.EXE", 0x0204},
      {"wildcards", "T*.EXE", 0x0203},
      {"no name", "SUB\\", 0x0203},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.program, ""), c.result) << c.name;
}

TEST_F(ShellLaunch, RedirectionsOpenTheirFilesAndCutTheArguments) {
  WriteHostFile("IN.TXT", "input");
  WriteHostFile("OLD.TXT", "old ");
  std::string seenIn;
  std::filesystem::create_directory(folder / "BIN");
  WriteHostFile("BIN/COPY.EXE", "MZ");
  pc::AddSimulatedChild(DosPath("BIN/COPY.EXE"), 0x20, [&](const pc::SimulatedChildRun& run) {
    tail = run.tail;
    pc::FarPtr buf(0x9000, 0);
    pc::Registers r;
    // DOS function 3Fh reads from handle 0, the standard input. It returns the count in AX, so the
    // 100 bytes asked for shrink to the 5 of "input".
    r.ah = 0x3F;
    r.bx = 0;
    r.cx = 100;
    r.ds = buf.seg;
    r.dx = buf.ofs;
    pc::Intr(0x21, r);
    seenIn.assign(reinterpret_cast<char*>(pc::Mem(buf)), r.ax);
    for (uint16_t h : {1, 2}) {
      std::memcpy(pc::Mem(buf), h == 1 ? "out" : "err", 3);
      pc::Registers w;
      // Function 40h writes to handles 1 and 2 with different texts, so swapped output and error
      // files would show.
      w.ah = 0x40;
      w.bx = h;
      w.cx = 3;
      w.ds = buf.seg;
      w.dx = buf.ofs;
      pc::Intr(0x21, w);
    }
    return uint8_t(0);
  });
  // "<" feeds the input, ">>" appends to OLD.TXT and ">&" takes the error output. The tail ends at
  // the first redirection: the blank before it stays, and "trailing" does not reach the child.
  ASSERT_EQ(Run("BIN\\COPY", "one two <IN.TXT >> OLD.TXT >&ERR.TXT trailing"), 0);
  EXPECT_EQ(tail, "one two ");
  EXPECT_EQ(seenIn, "input");
  EXPECT_EQ(ReadHostFile("OLD.TXT"), "old out");
  EXPECT_EQ(ReadHostFile("ERR.TXT"), "err");
  // A second file for the same output and a ">" without a name both give 0x0600. A folder that
  // does not exist gives 0x0603, whose low byte is DOS error 3, path not found.
  ASSERT_EQ(Run("BIN\\COPY", "x >A.TXT >B.TXT"), 0x0600);
  ASSERT_EQ(Run("BIN\\COPY", "x >"), 0x0600);
  ASSERT_EQ(Run("BIN\\COPY", "x > NOSUCH\\A.TXT"), 0x0603);
  EXPECT_EQ(pc::EmsHandlesInUse(), 0);
}

TEST_F(ShellLaunch, ACommandTailOver126CharactersIsRefused) {
  Program("ECHO.EXE");
  // The command tail area of a PSP is 128 bytes: a count, the text and a carriage return. That
  // leaves 126 characters, so 127 must be refused and 126 must pass.
  std::string longText(127, 'x');
  EXPECT_EQ(Run("ECHO", longText.c_str()), 0x0208);
  EXPECT_EQ(Run("ECHO", std::string(126, 'x').c_str()), 0);
}

TEST_F(ShellLaunch, TheSwapDirectoryIsTheFirstWritableOne) {
  std::filesystem::create_directory(folder / "RO");
  std::filesystem::create_directory(folder / "TEMPDIR");
  chmod((folder / "RO").c_str(), 0555);
  struct Case {
    const char* name;
    std::string tmp, temp;
    std::string expected;
  } cases[] = {
      {"TMP", DosPath("TEMPDIR"), "", Upper(DosPath("TEMPDIR")) + "\\"},
      {"TEMP when TMP is read-only", DosPath("RO"), DosPath("TEMPDIR"),
       Upper(DosPath("TEMPDIR")) + "\\"},
      {"the current directory", DosPath("RO"), DosPath("NOWHERE"), Upper(DosPath(""))},
  };
  // Each row sets both variables anew, so nothing carries over; the empty TEMP of the first row
  // removes that variable. The directory found always ends in a backslash, ready for a file name.
  for (const Case& c : cases) {
    ShellSetEnv(("TMP=" + c.tmp).c_str());
    ShellSetEnv(("TEMP=" + c.temp).c_str());
    rt::CountedString dir;
    ASSERT_TRUE(FindSwapDirectory(dir)) << c.name;
    EXPECT_EQ(dir.Std(), c.expected) << c.name;
  }
  chmod((folder / "RO").c_str(), 0755);
}

TEST_F(ShellLaunch, WithEnoughFreeMemoryTheDoorStaysIn) {
  Program("SMALL.EXE", 7);
  EXPECT_EQ(ShellRun("SMALL", "", 0x0207, 0x0100, true), 7);
  EXPECT_EQ(CurrentSwapControlBlock().method, swapNone);
}

// From DOS 3 on, DOS names the swap file (create-unique): a VELKAN.SWP that exists is
// no obstacle, and no name of the DOS 2 kind is made.
TEST_F(ShellLaunch, FromDos3OnDosNamesTheSwapFile) {
  std::string seen;
  SwapToAFileOnRunningLook(seen);
  WriteHostFile("VELKAN.SWP", "");
  ASSERT_EQ(Run("LOOK", ""), 0);
  // rfind with position 0 tests for a prefix: the name must start with the TMP folder, as DOS
  // spells it in capitals.
  EXPECT_EQ(seen.rfind(Upper(DosPath("")), 0), 0u) << seen;
  EXPECT_EQ(seen.find("VELKAN."), std::string::npos) << seen;
}

// The swap file holds the door's memory: only its user may read it. One left by a door
// killed while swapped out goes at the next swap in that folder; one a live door still
// has, or one made since this door started, stays.
TEST_F(ShellLaunch, TheSwapFileIsPrivateAndOneAKilledDoorLeftGoes) {
  pc::InstallEms(0);
  pc::InstallXms(0);
  Program("LOOK.EXE");
  std::string seen;
  // Stays 0 if the child finds no matching file, so the comparison with 0600 fails then too.
  mode_t mode = 0;
  pc::AddSimulatedChild(DosPath("LOOK.EXE"), 0x20, [&](const pc::SimulatedChildRun&) {
    seen = CurrentSwapControlBlock().swapFileName;
    struct stat st;
    // The file exists only while the door is out, so the child has to look at it. DOS gives the
    // name in capitals, hence the comparison over the whole host folder instead of opening it
    // directly.
    std::string name = seen.substr(seen.rfind('\\') + 1);
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (Upper(e.path().filename().string()) == name && stat(e.path().c_str(), &st) == 0)
        mode = st.st_mode & 0777;
    return uint8_t(0);
  });
  // Writes a file with the private mode of a real swap file. With old set, its modification time
  // is moved far into the past, before this door started.
  auto leftover = [&](const char* name, bool old) {
    WriteHostFile(name, "the memory of a door");
    chmod((folder / name).c_str(), 0600);
    if (old) {
      timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
      utimes((folder / name).c_str(), past);
    }
  };
  leftover("~VK0DEAD.TMP", true);
  leftover("~VK0BEEF.TMP", true);
  leftover("~VK0FRES.TMP", false);  // not a scratch name: kept as any file is
  leftover("~VK00A11.TMP", false);  // made since this door started
  // A live door's: held open with its in-use mark.
  int live = open((folder / "~VK0BEEF.TMP").c_str(), O_RDONLY);
  // An open file description lock belongs to this descriptor and not to the process, so the swap
  // code in the same process still meets it; an ordinary fcntl lock would not conflict there. The
  // zeroed struct also gives the l_pid of 0 that F_OFD_SETLK demands. The marked byte lies far
  // beyond the contents, which a lock may do.
  struct flock mark = {};
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = off_t(0x7FFFFFFF00000004LL);
  mark.l_len = 1;
  ASSERT_EQ(fcntl(live, F_OFD_SETLK, &mark), 0);
  ShellSetEnv(("TMP=" + DosPath("")).c_str());
  ASSERT_EQ(Run("LOOK", ""), 0);
  // Closing the descriptor drops the mark, so it must stay open until the run is over.
  close(live);
  EXPECT_EQ(mode, 0600u) << seen;
  // DEAD and BEEF have the same age and kind of name; only the mark held on BEEF keeps it.
  EXPECT_FALSE(std::filesystem::exists(folder / "~VK0DEAD.TMP"));
  EXPECT_TRUE(std::filesystem::exists(folder / "~VK0BEEF.TMP"));
  EXPECT_TRUE(std::filesystem::exists(folder / "~VK0FRES.TMP"));
  EXPECT_TRUE(std::filesystem::exists(folder / "~VK00A11.TMP"));
  // Its own is gone again once the door is back.
  std::string own = seen.substr(seen.rfind('\\') + 1);
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_NE(Upper(e.path().filename().string()), own);
}

class ShellOnDos2 : public ShellLaunchBase {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the version is in place when the
  // machine is built.
  ShellOnDos2() { dosMajor = 2; }
};

TEST_F(ShellOnDos2, SwapFileNamesStepPastTheOnesThatExist) {
  std::string seen;
  SwapToAFileOnRunningLook(seen);
  WriteHostFile("VELKAN.SWP", "");
  WriteHostFile("VELKAN.SWQ", "");
  ASSERT_EQ(Run("LOOK", ""), 0);
  EXPECT_EQ(seen, Upper(DosPath("VELKAN.SWR")));
  // Past "Z" the next character to the left moves on: never a name with "[" in it.
  for (char c = 'R'; c <= 'Z'; ++c) WriteHostFile(std::string("VELKAN.SW") + c, "");
  // With SWR to SWZ taken the last letter stays at Z and the one before it moves: SXZ, SYZ, SZZ.
  // These are taken as well, so the S moves on and TZZ is the first free name.
  for (const char* n : {"VELKAN.SXZ", "VELKAN.SYZ", "VELKAN.SZZ"}) WriteHostFile(n, "");
  ASSERT_EQ(Run("LOOK", ""), 0);
  EXPECT_EQ(seen, Upper(DosPath("VELKAN.TZZ")));
}

// A folder of that name is a name taken, not a free one.
TEST_F(ShellOnDos2, AFolderNamedLikeTheSwapFileIsSteppedPast) {
  pc::InstallEms(0);
  pc::InstallXms(0);
  Program("LOOK.EXE");
  std::string seen;
  pc::AddSimulatedChild(DosPath("LOOK.EXE"), 0x20, [&](const pc::SimulatedChildRun&) {
    seen = CurrentSwapControlBlock().swapFileName;
    return uint8_t(0);
  });
  ShellSetEnv(("TMP=" + DosPath("")).c_str());
  std::filesystem::create_directory(folder / "VELKAN.SWP");
  ASSERT_EQ(Run("LOOK", ""), 0);
  EXPECT_EQ(seen, Upper(DosPath("VELKAN.SWQ")));
  // Removing the swap file after the run must not touch the folder that has the first name.
  EXPECT_TRUE(std::filesystem::is_directory(folder / "VELKAN.SWP"));
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

using testsupport::PrintTo;

struct ResolveCase {
  const char* name;
  const char* path;
  // With 1 a folder named last stays a name, as a program search needs; with 0 the path moves into
  // it. The two SUB rows differ only in this.
  uint16_t mode;
  int flags;         // the low six bits and the directory bit, or the error
  const char* full;  // after the scratch folder's canonical path ("" = the root)
};

class ResolvePathTest : public ShellLaunchBase,
                        public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolvePathTest, FlagsAndFullPath) {
  const ResolveCase& c = GetParam();
  WriteHostFile("FILE.TXT", "x");
  std::filesystem::create_directory(folder / "SUB");
  PathParts parts;
  rt::CountedString full;
  int flags = ResolvePath(c.path, c.mode, parts, full);
  // A negative result is the error, and the full path must then be empty.
  if (c.flags < 0) {
    EXPECT_EQ(flags, c.flags);
    EXPECT_TRUE(full.Empty());
    return;
  }
  ASSERT_GE(flags, 0);
  // 0x103F keeps the low six bits and the directory bit 0x1000; other bits are not compared. Among
  // the rows, 0x0006 is a name with an extension, 0x0007 one with wildcards, and 0x0026 one whose
  // file exists.
  EXPECT_EQ(flags & 0x103F, c.flags);
  std::string here = Upper(DosPath(""));
  // A leading "/" marks an expected path that is complete in itself, so "/C:\TMP\" means C:\TMP\.
  // Anything else is appended to the scratch folder. The folder part is in capitals while a file
  // name stays as typed.
  std::string expected = c.full[0] == '/' ? std::string(c.full + 1) : here + c.full;
  EXPECT_EQ(full.Std(), expected);
}

// The three dots row leads from SUB past the scratch folder to its parent, so it holds only while
// that folder lies directly in /tmp. The errors -2 and -4 belong to the kinds of path that give
// 0x0202 and 0x0204 in ProgramSearchOrder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePathTest,
    ::testing::Values(
        ResolveCase{"AFileThatExists", "file.txt", 1, 0x0026, "file.txt"},
        ResolveCase{"AFolderMovesIntoTheDirectory", "SUB", 0, 0x1008, "SUB\\"},
        ResolveCase{"AFolderStaysANameForAProgramSearch", "SUB", 1, 0x0004, "SUB"},
        ResolveCase{"DotIsTheFolderItself", ".", 0, 0x1008, ""},
        ResolveCase{"ThreeDotsAreTheGrandparent", "SUB\\...", 0, 0x1008, "/C:\\TMP\\"},
        ResolveCase{"TheRootHasTheDirectoryBit", "\\", 0, 0x1008, "/C:\\"},
        ResolveCase{"NamesAreCutTo8Dot3", "LONGFILENAME.TEXT", 1, 0x0006, "LONGFILE.TEX"},
        ResolveCase{"Wildcards", "*.T?T", 1, 0x0007, "*.T?T"},
        ResolveCase{"NoSuchDrive", "Q:X", 1, -1, ""},
        ResolveCase{"NoSuchFolder", "NOPE\\X", 1, -2, ""},
        ResolveCase{"DotsWithMoreAfterThem", "..x", 1, -3, ""},
        ResolveCase{"ADriveThatIsNotALetter", "1:X", 1, -4, ""},
        ResolveCase{"ADirectoryPartOver66Characters",
                    "\\AAAAAAAAAAAAAAAAAAAA\\BBBBBBBBBBBBBBBBBBBB\\CCCCCCCCCCCCCCCCCCCC\\DDDDDD\\X",
                    1, -5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkan
