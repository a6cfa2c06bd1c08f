// The built door end to end: switches, start-up reports, the BBS folder, the limits of
// the key wait, the exit's write-back and two nodes sharing one board.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "tests/e2e/door_run.h"
#include "tests/support/case_names.h"

namespace e2e {
namespace {

// The sample board, made once for this test program from the forms in samples/ by the
// records tool, as the demo makes it (the checked-in tree holds only the forms).
const std::string& SampleBoard() {
  // The first call builds the board and later calls return the same string. The process id in the
  // name keeps test programs that run side by side out of each other's folder.
  static const std::string folder = [] {
    std::string dir =
        (fs::temp_directory_path() / ("tarnelix_samples_" + std::to_string(getpid()))).string();
    // ADD_FAILURE rather than an ASSERT, because an ASSERT returns without a value and this lambda
    // must return the path. The path comes back even after a failure, so the copying in MakeNode
    // then throws on the absent files.
    if (!MakeSampleBoard(dir)) ADD_FAILURE() << "cannot make the sample board";
    // atexit takes a plain function pointer, so the lambda can capture nothing and builds the path
    // again from the process id. A door's child that fails to start leaves by _exit, which skips
    // this handler.
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("tarnelix_samples_" + std::to_string(getpid())));
    });
    // The closing slash is part of the result: callers append a bare file name to it.
    return dir + "/";
  }();
  return folder;
}

// GoogleTest makes a new fixture for each test, so each one starts with an empty folder of its
// own. Runs in a loop inside one test share that folder and see what earlier runs left there.
class DoorTest : public ::testing::Test {
 protected:
  TempFolder bbs;

  // A node's drop file and configuration from the sample board, with changes.
  void MakeNode(const fs::path& dir, int node, const std::vector<std::string>& dropChanges,
                const std::vector<std::string>& configChanges = {}) {
    // The node number is the last character of the extension: node 3 gets PCEDOOR.DA3 and
    // EXPRESS.CF3.
    fs::path drop = dir / ("PCEDOOR.DA" + std::to_string(node));
    fs::path cfg = dir / ("EXPRESS.CF" + std::to_string(node));
    // Both copies start again from the sample, so a second call for the same node drops the
    // changes of the first.
    fs::copy_file(SampleBoard() + "PCEDOOR.DA1", drop, fs::copy_options::overwrite_existing);
    fs::copy_file(SampleBoard() + "EXPRESS.CF1", cfg, fs::copy_options::overwrite_existing);
    std::vector<std::string> a = {"set", drop.string(), "--type", "dropfile"};
    a.insert(a.end(), dropChanges.begin(), dropChanges.end());
    // With no changes the records tool is not run at all and the copy stays as the sample has it.
    if (!dropChanges.empty()) {
      // A failed ASSERT leaves this helper, not the test that called it: the failure is recorded
      // and the test runs on.
      ASSERT_TRUE(Records(a));
    }
    std::vector<std::string> b = {"set", cfg.string(), "--type", "config"};
    b.insert(b.end(), configChanges.begin(), configChanges.end());
    if (!configChanges.empty()) {
      ASSERT_TRUE(Records(b));
    }
  }
  // Kept apart from MakeNode so that a test can run a door without the board's data.
  void AddBbsDat(const fs::path& dir) {
    fs::copy_file(SampleBoard() + "BBS.DAT", dir / "BBS.DAT", fs::copy_options::overwrite_existing);
  }
  static bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }
};

const char* const kHelpTitle =
    " Valid command line switches for all doors written with Velkan Version 2.67";
const char* const kAbnormal = "Velkan 2.67: Abnormal termination.";
const char* const kBadSwitch = "ERROR #1 Unknown or incorrect argument on command line.";
const char* const kBadNode = "ERROR #2 Invalid or missing value in -N:x. \"x\" should be 0..9";
const char* const kReport = "The top uploader is: ";
const char* const kNoCarrier = "No carrier...";

// One command line and what it must lead to. The texts in `shown` must stand both in the screen
// dump and on standard output; those in `notShown` are looked for in the dump alone.
struct SwitchCase {
  std::vector<std::string> args;
  int level;
  std::vector<std::string> shown;
  std::vector<std::string> notShown;
};
// GoogleTest finds this printer through the namespace of SwitchCase, so the two must stay
// together. A case prints as it would be typed, such as "tarnelix -N3 -L".
void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << "tarnelix";
  for (const auto& a : c.args) *os << " " << a;
}

class SwitchTest : public DoorTest, public ::testing::WithParamInterface<SwitchCase> {};

// The folder holds BBS.DAT and the files of node 3, and none for node 0. The cases without a node
// switch therefore also show that the report comes up without a drop file.
TEST_P(SwitchTest, EndsWithItsErrorLevelAndText) {
  AddBbsDat(bbs.path);
  // Node 3 is a remote call on COM1, where no caller is connected.
  MakeNode(bbs.path, 3, {"localLogon=no", "comPortNumber=1"});
  DoorRun run{bbs.path, GetParam().args};
  // The key lies in the pipe from the start and the end of input follows it, so a door that gets
  // as far as its key wait ends at once.
  run.keys = "x";
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, GetParam().level) << r.screen;
  for (const auto& s : GetParam().shown) {
    EXPECT_TRUE(Has(r.screen, s)) << "screen lacks \"" << s << "\":\n" << r.screen;
    EXPECT_TRUE(Has(r.out, s)) << "output lacks \"" << s << "\":\n" << r.out;
  }
  for (const auto& s : GetParam().notShown) EXPECT_FALSE(Has(r.screen, s)) << s << "\n" << r.screen;
}

// The order of the switches counts. "-X -?" shows the help with level 0, "X -?" stops at the bad X
// with level 1, and "-N3 /? X" reaches the help before the X can fail. The two cases that add -L
// or -C to -N3 get the report where -N3 alone ends with 99.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SwitchTest,
    ::testing::Values(
        SwitchCase{{}, 0, {kReport}, {kAbnormal}}, SwitchCase{{"-X"}, 0, {kReport}, {kAbnormal}},
        SwitchCase{{"X"},
                   1,
                   {kAbnormal, kBadSwitch, "Use /? or -? for help with command line switches..."},
                   {kReport}},
        SwitchCase{{"-"}, 1, {kAbnormal, kBadSwitch}, {kReport}},
        SwitchCase{{"5"}, 1, {kAbnormal, kBadSwitch}, {kReport}},
        SwitchCase{{"-N3"}, 99, {kNoCarrier, "Error code: 99"}, {kReport}},
        SwitchCase{{"/n3"}, 99, {kNoCarrier, "Error code: 99"}, {kReport}},
        SwitchCase{{"-N:3"}, 2, {kAbnormal, kBadNode}, {kReport}},
        SwitchCase{{"-?"},
                   0,
                   {kHelpTitle, " -A  Force no ANSI color switch", " -?  This help screen switch"},
                   {kReport}},
        SwitchCase{{"-X", "-?"}, 0, {kHelpTitle}, {kReport}},
        SwitchCase{{"-N3", "/?", "X"}, 0, {kHelpTitle}, {kReport, kAbnormal}},
        SwitchCase{{"X", "-?"}, 1, {kBadSwitch}, {kHelpTitle}},
        SwitchCase{{"-N3", "-L"}, 0, {kReport}, {kNoCarrier}},
        SwitchCase{{"-N3", "-C"}, 0, {kReport}, {kNoCarrier}}),
    testsupport::PrintedName{});

// A sysop's habit from other programs: told where the help is, and the door runs on as
// its switch rules say (an unknown letter is ignored).
TEST_F(DoorTest, LongHelpSwitchesPointAtTheHelpScreenAndTheManual) {
  AddBbsDat(bbs.path);
  for (const char* sw : {"--help", "-h", "/H"}) {
    SCOPED_TRACE(sw);
    DoorRun run{bbs.path, {sw}};
    run.keys = "x";
    run.captureErr = true;
    DoorResult r = RunDoor(run);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Has(r.screen, kReport)) << r.screen;
    // The whole of standard error is compared, so a further message would fail the test as well.
    // The slash form gets no hint and must leave it empty.
    EXPECT_EQ(r.err, std::string(sw) == "/H"
                         ? ""
                         : "tarnelix: 'tarnelix -?' shows the switches; 'man tarnelix' explains "
                           "them\n");
  }
}

// Headless, a bad switch is said on standard error as well as on the screen.
TEST_F(DoorTest, ABadSwitchIsSaidOnStandardError) {
  for (const auto& [sw, err] : std::vector<std::pair<std::string, std::string>>{
           {"X", "tarnelix: bad switch on the command line ('tarnelix -?' shows the switches)\n"},
           {"-N:3", "tarnelix: bad node number ('tarnelix -?' shows the switches)\n"}}) {
    SCOPED_TRACE(sw);
    DoorRun run{bbs.path, {sw}};
    run.captureErr = true;
    DoorResult r = RunDoor(run);
    // Just not zero: the exact levels, 1 for X and 2 for -N:3, are checked in SwitchTest.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err, err);
  }
}

// Under a systemd unit standard output is the journal: the screen at the end goes to the
// node log instead of filling the journal with every call's screen.
TEST_F(DoorTest, TheScreenAtTheEndGoesToTheLogWhenStandardOutputIsTheJournal) {
  AddBbsDat(bbs.path);
  DoorRun run{bbs.path, {}};
  run.keys = "x";
  // The file must exist before the run so that its device and inode can be read. The harness later
  // opens it with O_TRUNC, which empties it but keeps the inode, so the values still name the
  // door's standard output.
  WriteFile(run.OutFile(), "");
  struct stat st;
  ASSERT_EQ(stat(run.OutFile().c_str(), &st), 0);
  // systemd sets JOURNAL_STREAM to the device and inode of the journal's stream, in decimal with a
  // colon between them. A program compares them with its own standard output; here they match an
  // ordinary file.
  run.env = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
             "VPC_LOG=" + (bbs.path / "node.log").string()};
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Has(r.out, kReport)) << r.out;
  std::string log = ReadFile(bbs.path / "node.log");
  EXPECT_TRUE(Has(log, "the screen at the end:")) << log;
  EXPECT_TRUE(Has(log, kReport)) << log;
}

TEST_F(DoorTest, HelpScreenEndsInItsRule) {
  DoorRun run{bbs.path, {"-?"}};
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 0);
  // 25 lines, the notice, 24 lines: the CP437 line drawing comes out as U+2500.
  std::string line = "\xE2\x94\x80";
  // The comparison is by bytes: one space, then 25 characters of three UTF-8 bytes each.
  std::string rule = " ";
  for (int i = 0; i < 25; ++i) rule += line;
  EXPECT_TRUE(Has(r.screen, rule + "[ Velkan v2.67 BBS door kit ]" + line)) << r.screen;
}

TEST_F(DoorTest, NoAnsiSwitchWinsOverTheDropFile) {
  MakeNode(bbs.path, 0, {"localLogon=no", "ansiGraphics=yes", "comPortNumber=1"});
  AddBbsDat(bbs.path);
  // The two screens hold different words, and neither text contains the other, so the output tells
  // which file was shown.
  WriteFile(bbs.path / "DEMO.ANS", "ANSI DEMO\r\n");
  WriteFile(bbs.path / "DEMO.ASC", "PLAIN DEMO\r\n");
  for (bool noAnsi : {false, true}) {
    DoorRun run{bbs.path, noAnsi ? std::vector<std::string>{"-A"} : std::vector<std::string>{}};
    // With the caller's line on standard input and output the prompt can be seen while the door
    // runs, which the wait below needs.
    run.env = {"VPC_COM1=stdio"};
    // Without this the harness closes the pipe before it calls whileRunning, and the descriptor
    // passed in would no longer be open.
    run.holdStdin = true;
    run.whileRunning = [&run](pid_t, int in) {
      // An EXPECT, so that the key is still sent when the prompt did not come.
      EXPECT_TRUE(run.WaitForOutput(kKeyWaitPrompt)) << ReadFile(run.OutFile());
      ssize_t n = write(in, "x", 1);
      (void)n;
    };
    DoorResult r = RunDoor(run);
    EXPECT_EQ(r.exitCode, 0);
    // The caller's side of the line is the door's standard output.
    EXPECT_EQ(Has(r.out, "PLAIN DEMO"), noAnsi) << r.out;
    EXPECT_EQ(Has(r.out, "ANSI DEMO"), !noAnsi) << r.out;
  }
}

TEST_F(DoorTest, RemoteCallOnAPortThatDoesNotExist) {
  MakeNode(bbs.path, 0, {"localLogon=no", "comPortNumber=9"});
  DoorRun run{bbs.path, {}};
  DoorResult r = RunDoor(run);
  // 0xCA is 202, the same number that the screen gives in decimal.
  EXPECT_EQ(r.exitCode, 0xCA);
  EXPECT_TRUE(Has(r.screen, "Failed to open port...")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "Error code: 202")) << r.screen;
}

TEST_F(DoorTest, NonStandardPortWithAnIrqWithoutAVector) {
  // 1016 is 0x3F8, the usual base of COM1, so the odd value is the IRQ: those of a PC run from 0
  // to 15.
  MakeNode(bbs.path, 0, {"localLogon=no", "comPortNumber=1"}, {"portIrq=16", "portBase=1016"});
  DoorRun run{bbs.path, {}};
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 216);
  EXPECT_TRUE(Has(r.screen, "Failed to open port...")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "Error code: 216")) << r.screen;
}

TEST_F(DoorTest, FossilCallWithoutAFossilDriverIsAPortFailure) {
  MakeNode(bbs.path, 0, {"localLogon=no", "comPortNumber=1", "commDriverType=3"});
  DoorRun run{bbs.path, {}};
  // An exit status carries eight bits: 2950 is 11 * 256 + 134, so the door ends with 134.
  run.env = {"VPC_FOSSIL=off"};
  DoorResult r = RunDoor(run);
  // 2950, no FOSSIL answers: its low byte.
  EXPECT_EQ(r.exitCode, 2950 & 0xFF);
  EXPECT_TRUE(Has(r.screen, "Failed to open port...")) << r.screen;
}

// The same call as in the test before, but without VPC_FOSSIL=off: the port opens and the door
// gets as far as looking for a carrier, hence 99 and not 134.
TEST_F(DoorTest, FossilCallWithTheResidentDriverFindsNoCaller) {
  MakeNode(bbs.path, 0, {"localLogon=no", "comPortNumber=1", "commDriverType=3"});
  DoorRun run{bbs.path, {}};
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 99) << r.screen;
  EXPECT_TRUE(Has(r.screen, kNoCarrier)) << r.screen;
}

class BbsFolderTest : public DoorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BbsFolderTest, PcExpressNamesTheFolderOfTheNodesFiles) {
  // The door runs in a folder that has BBS.DAT but no node files. The files of node 4 lie in the
  // other folder, which the door learns of through PCEXPRESS alone.
  TempFolder work;
  AddBbsDat(work.path);
  MakeNode(bbs.path, 4, {"localLogon=no", "comPortNumber=1"});
  DoorRun run{work.path, {"-N4"}};
  // The parameter decides whether the DOS path ends in a backslash; both spellings must lead to
  // the same files.
  run.env = {"PCEXPRESS=" + bbs.Dos(GetParam())};
  DoorResult r = RunDoor(run);
  // Read from the folder: a remote call, and no caller on COM1.
  EXPECT_EQ(r.exitCode, 99) << r.screen;
  EXPECT_TRUE(Has(r.screen, kNoCarrier));
}

INSTANTIATE_TEST_SUITE_P(ClosingSlash, BbsFolderTest, ::testing::Bool(),
                         testsupport::PrintedName{});

class WriteBackTest : public DoorTest {
 protected:
  void SetUp() override {
    AddBbsDat(bbs.path);
    MakeNode(bbs.path, 0, {"localLogon=yes", "timeLeftMinutes=60"},
             {"displayFileDir=" + bbs.Dos()});
    WriteFile(bbs.path / "TIMEOUT.ASC", "TIMEOUT SCREEN\r\n");
    // Taken after the changes above, so a later difference is the door's doing. A test that edits
    // the drop file itself can no longer compare it with `drop`.
    drop = ReadFile(bbs.path / "PCEDOOR.DA0");
    config = ReadFile(bbs.path / "EXPRESS.CF0");
  }
  // A run left alone until the inactivity limit ends it.
  DoorResult Idle(std::vector<std::string> args, const char* clock = "10:00:00") {
    DoorRun run{bbs.path, std::move(args)};
    // At rate 60 a minute of the machine's clock takes one second, so a wait of some minutes fits
    // well inside the harness's time-out.
    run.env = {std::string("VPC_CLOCK=") + clock, "VPC_CLOCK_RATE=60"};
    // Standard input stays open and silent, so neither a key nor an end of input can end the wait
    // before the limit does.
    run.holdStdin = true;
    return RunDoor(run);
  }
  int TimeLeftOnDisk() {
    std::string d = ReadFile(bbs.path / "PCEDOOR.DA0");
    // A signed 16-bit number, low byte first: 57 is stored as 57, 0. The casts to uint8_t keep a
    // byte of 128 or more from being sign-extended into the high half. The file must have at least
    // 1319 bytes.
    return int16_t(uint8_t(d[1317]) | (uint8_t(d[1318]) << 8));
  }
  std::string drop, config;
};

TEST_F(WriteBackTest, InactivityWarnsEndsAndWritesTheTimeBack) {
  DoorResult r = Idle({}, "10:00:30");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.screen, "Warning: Inactivity timeout in 60 sec.")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "TIMEOUT SCREEN")) << r.screen;
  // The match stops after the minutes, so the seconds may differ between runs.
  EXPECT_TRUE(Has(r.screen, "Velkan: Inactivity occured at 10:03:")) << r.screen;
  EXPECT_TRUE(Has(r.screen, " on ")) << r.screen;
  std::string after = ReadFile(bbs.path / "PCEDOOR.DA0");
  // Checked first, since the loop uses one index for both strings.
  ASSERT_EQ(after.size(), drop.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // The two bytes of the time left are the only ones that may change.
    if (i != 1317 && i != 1318) {
      ASSERT_EQ(after[i], drop[i]) << "byte " << i;
    }
  }
  // Sixty minutes less the three from 10:00 to 10:03.
  EXPECT_EQ(TimeLeftOnDisk(), 57);
  EXPECT_EQ(ReadFile(bbs.path / "EXPRESS.CF0"), config);
}

TEST_F(WriteBackTest, WarningStandsOnTheLineAboveTheCursor) {
  DoorResult r = Idle({});
  // The closing prompt's line end left the cursor below it: the warning takes the
  // prompt's row, and what follows starts on the row below.
  std::vector<std::string> rows;
  // Cuts the dump into rows at each line end; text after the last line end would not become a row.
  for (size_t p = 0, e; (e = r.screen.find('\n', p)) != std::string::npos; p = e + 1)
    rows.push_back(r.screen.substr(p, e - p));
  size_t down = 0;
  while (down < rows.size() && !Has(rows[down], "The top downloader is:")) ++down;
  // Covers two cases: when the line is not found `down` equals the number of rows, and when it is
  // found the three rows below it must exist to be indexed.
  ASSERT_LT(down + 3, rows.size()) << r.screen;
  EXPECT_EQ(rows[down + 1].find_first_not_of(' '), std::string::npos);
  // rfind with position 0 can match at the start of the row alone, so this tests how the row
  // begins.
  EXPECT_EQ(rows[down + 2].rfind("Warning: Inactivity timeout in 60 sec.", 0), 0u) << r.screen;
  EXPECT_EQ(rows[down + 3].rfind("TIMEOUT SCREEN", 0), 0u) << r.screen;
}

TEST_F(WriteBackTest, WithoutTheTimeLimitTheDropFileIsUntouched) {
  // This run also ends by inactivity, so the -T switch is what makes the difference to the test
  // that finds 57 minutes on disk.
  DoorResult r = Idle({"-T"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(bbs.path / "PCEDOOR.DA0"), drop);
  EXPECT_EQ(ReadFile(bbs.path / "EXPRESS.CF0"), config);
}

TEST_F(WriteBackTest, TimeLimitWarnsAtTwoMinutesAndExpires) {
  // Changes the file after SetUp took its copy, so this test reads the time left from disk and
  // leaves `drop` alone.
  ASSERT_TRUE(Records(
      {"set", (bbs.path / "PCEDOOR.DA0").string(), "--type", "dropfile", "timeLeftMinutes=3"}));
  DoorResult r = Idle({}, "10:00:30");
  EXPECT_EQ(r.exitCode, 0);
  // The inactivity warning, 22 characters shorter, later took the same row.
  EXPECT_TRUE(Has(r.screen, "Warning: Inactivity timeout in 60 sec. for this call.")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "Your time limit has expired, please call back tomorrow.")) << r.screen;
  // The inactivity limit falls in the same minute of the clock, as the first test of this fixture
  // shows; here the time limit must be the one that ends the call.
  EXPECT_FALSE(Has(r.screen, "Inactivity occured")) << r.screen;
  EXPECT_EQ(TimeLeftOnDisk(), 0);
}

TEST_F(WriteBackTest, MissingBbsDatIsReportedAndTheDropFileStillGoesBack) {
  fs::remove(bbs.path / "BBS.DAT");
  auto before = fs::last_write_time(bbs.path / "PCEDOOR.DA0");
  // The write-back leaves the same bytes, so the file's time is the one sign that it happened. The
  // pause makes sure that a new write gets a time that differs from the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  DoorRun run{bbs.path, {}};
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.screen, "  * Velkan has trapped a runtime error.")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "[ ERROR INFORMATION ]")) << r.screen;
  size_t at = r.screen.find("  DOS ERROR: File not found at ");
  ASSERT_NE(at, std::string::npos) << r.screen;
  // The text searched for is 31 characters long. The nine after it are the address, four
  // characters on each side of a colon, which puts the colon at index 4.
  std::string address = r.screen.substr(at + 31, 9);
  EXPECT_EQ(address[4], ':') << address;
  EXPECT_NE(fs::last_write_time(bbs.path / "PCEDOOR.DA0"), before);
  EXPECT_EQ(ReadFile(bbs.path / "PCEDOOR.DA0"), drop);
}

// Headless, the sysop learns of a missing file on standard error and in the log, by name.
TEST_F(WriteBackTest, MissingBbsDatIsNamedOnStandardErrorAndInTheLog) {
  fs::remove(bbs.path / "BBS.DAT");
  DoorRun run{bbs.path, {}};
  run.captureErr = true;
  run.env = {"VPC_LOG=" + (bbs.path / "node.log").string()};
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.err, "tarnelix: runtime error 2, DOS ERROR: File not found at ")) << r.err;
  // Standard error closes the message with the file's name in brackets. The log puts the whole
  // report in brackets too, hence the double bracket below.
  EXPECT_TRUE(Has(r.err, " (BBS.DAT)\n")) << r.err;
  std::string log = ReadFile(bbs.path / "node.log");
  EXPECT_TRUE(Has(log, "(runtime error 2, DOS ERROR: File not found at ")) << log;
  EXPECT_TRUE(Has(log, " (BBS.DAT))")) << log;
}

TEST_F(WriteBackTest, SigtermDuringTheKeyWaitIsALostCarrier) {
  DoorRun run{bbs.path, {}};
  // The clock starts on a full minute. The 1.2 seconds slept below are 72 seconds of it, and
  // start-up and settling come on top; the signal must land after 10:01 and before 10:02 for 59
  // minutes to be left.
  run.env = {"VPC_CLOCK=10:00:00", "VPC_CLOCK_RATE=60"};
  run.holdStdin = true;
  run.whileRunning = [](pid_t pid, int) {
    // The signal must meet a door that is already in its key wait, not one still starting up.
    EXPECT_TRUE(WaitForIdle(pid)) << "never settled in its key wait";
    // A minute and some of the machine's clock, 60 times fast, for the record to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    kill(pid, SIGTERM);
  };
  DoorResult r = RunDoor(run);
  EXPECT_EQ(r.exitCode, 99);
  EXPECT_TRUE(Has(r.screen, "No carrier..., Exiting with error level 99.")) << r.screen;
  EXPECT_EQ(TimeLeftOnDisk(), 59) << "written back with the minute that passed";
}

// Another program reading BBS.DAT under a shared flock (the BBS, a statistics tool)
// while two nodes start together: both read it beside it and beside each other.
TEST_F(DoorTest, TwoNodesShareOneBoard) {
  AddBbsDat(bbs.path);
  MakeNode(bbs.path, 1, {"localLogon=yes"});
  MakeNode(bbs.path, 2, {"localLogon=yes"});
  // A flock belongs to the open file and lasts until each copy of the descriptor is closed.
  // O_CLOEXEC keeps the doors from carrying a copy along, so this lock stays the test's own.
  int foreign = open((bbs.path / "BBS.DAT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(flock(foreign, LOCK_SH), 0);
  DoorProcess doors[2];
  DoorRun runs[2] = {{bbs.path, {"-N1"}}, {bbs.path, {"-N2"}}};
  for (int i = 0; i < 2; ++i) {
    // Both doors run in one folder; without a tag they would write to the same output and dump
    // files.
    runs[i].tag = std::to_string(i + 1);
    ASSERT_TRUE(doors[i].Start(runs[i]));
  }
  for (int i = 0; i < 2; ++i) {
    // Both doors are started before the first gets its key, and node 2 gets its own only after
    // node 1 has ended, so node 2 is up while node 1 closes.
    doors[i].Send("x");
    bool timedOut = false;
    EXPECT_EQ(doors[i].Wait(30, &timedOut), 0) << "node " << i + 1;
    EXPECT_FALSE(timedOut);
    // Read after the wait, because a headless door prints its screen when it ends.
    std::string screen = ReadFile(runs[i].OutFile());
    EXPECT_TRUE(Has(screen, kReport)) << "node " << i + 1 << ":\n" << screen;
  }
  close(foreign);
}

// Ten callers on one board at the same moment, with and without another program's
// shared flock on BBS.DAT: every one gets the report and ends on its key.
class ManyNodes : public DoorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyNodes, StartedAtOnceAllShowTheReport) {
  // Nodes 0 to 9, the whole range that the door's node switch takes.
  constexpr int kNodes = 10;
  AddBbsDat(bbs.path);
  int foreign = -1;
  if (GetParam()) {
    foreign = open((bbs.path / "BBS.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(flock(foreign, LOCK_SH), 0);
  }
  std::vector<DoorRun> runs;
  for (int n = 0; n < kNodes; ++n) {
    MakeNode(bbs.path, n, {"localLogon=no", "comPortNumber=1", "commDriverType=0"});
    DoorRun run{bbs.path, {"-N" + std::to_string(n)}};
    run.tag = std::to_string(n);
    // Port 0 lets the system choose a free port for each door, so ten of them cannot collide. Each
    // door writes its choice into its own port file, where the test reads it before dialling.
    run.env = {"VPC_COM1=tcp-listen:127.0.0.1:0",
               "VPC_PORT_FILE=" + (bbs.path / ("port" + run.tag)).string()};
    runs.push_back(run);
  }
  DoorProcess doors[kNodes];
  for (int n = 0; n < kNodes; ++n) ASSERT_TRUE(doors[n].Start(runs[size_t(n)]));
  int callers[kNodes];
  for (int n = 0; n < kNodes; ++n) {
    callers[n] = DialPublishedPort(bbs.path / ("port" + std::to_string(n)));
    ASSERT_GE(callers[n], 0) << "node " << n << " took no call";
  }
  // Each node gets its key once its prompt has come, while the nodes after it are still waiting
  // for theirs.
  for (int n = 0; n < kNodes; ++n) {
    std::string got;
    EXPECT_TRUE(ReadUntil(callers[n], kKeyWaitPrompt, 30, &got)) << "node " << n << ": " << got;
    EXPECT_TRUE(Has(got, kReport)) << "node " << n << ": " << got;
    EXPECT_FALSE(Has(got, "DOS ERROR")) << "node " << n << ": " << got;
    ASSERT_EQ(write(callers[n], "x", 1), 1);
  }
  for (int n = 0; n < kNodes; ++n) {
    bool timedOut = false;
    EXPECT_EQ(doors[n].Wait(30, &timedOut), 0) << "node " << n;
    EXPECT_FALSE(timedOut);
    // Closed only after the door has ended, so the exit code 0 comes from the key and not from a
    // caller who hung up.
    close(callers[n]);
  }
  if (foreign >= 0) close(foreign);
}

// The names become part of the test names, where GoogleTest allows letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ForeignFlock, ManyNodes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "None"; });

}  // namespace
}  // namespace e2e
