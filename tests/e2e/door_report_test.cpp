// The built door on the sample BBS: the report, headless and in a real terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/screen_text.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so every byte counts in later comparisons. A file that cannot be opened gives an
// empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

host::DumpedScreen ReadDump(const fs::path& p) {
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void; after a failed parse the caller goes on with whatever d holds.
  host::DumpedScreen d;
  EXPECT_TRUE(d.Parse(Slurp(p))) << "not a screen dump: " << p;
  return d;
}

class DoorReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    dir = fs::temp_directory_path() /
          ("tarnelix-report-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // A parameterized test's name holds a slash, as in ShowsTheReportAndEndsNormally/vt100, so the
    // path can be two levels deep and the parent has to be made too.
    fs::create_directories(dir);
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + dir.string() + " >/dev/null";
    // A fatal failure here makes gtest skip the test's body, so no test runs the door on a
    // half-made board.
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the door headless in the BBS folder with the keys on standard input.
  int RunHeadless(const std::string& keys, const std::string& args = "-N1") {
    // The keys become printf's format inside single quotes, so a percent sign, a backslash or a
    // quote among them would not reach the door as typed. The pipe binds tighter than &&, so the
    // cd holds for the door as well, and the pipeline's status is that of its last command, the
    // door.
    std::string cmd = "cd " + dir.string() + " && printf '" + keys +
                      "' | env VPC_CONSOLE=headless VPC_SCREEN_DUMP=" + (dir / "screen").string() +
                      " PCEXPRESS=" + dir.string() + " " + VELKAN_BINARY_DIR + "/tarnelix " + args +
                      " >" + (dir / "stdout").string() + " 2>&1";
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. -1 means the shell itself did not end
    // normally; a door killed by a signal comes back through the shell as a code above 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir;
};

TEST_F(DoorReport, HeadlessRunShowsTheReportInCyanAndMagenta) {
  EXPECT_EQ(RunHeadless("x"), 0) << Slurp(dir / "stdout");
  host::DumpedScreen d = ReadDump(dir / "screen");
  ASSERT_EQ(d.Rows(), 25);
  EXPECT_TRUE(d.Has("            The top uploader is: Ulf Uploadson with his 3288 cps speed."));
  EXPECT_TRUE(d.Has("            The top downloader is: Rita Rapidfire with his 3412 cps speed."));
  // Text-mode attributes carry the foreground in the low four bits and the background in the high
  // ones: 0x03 is cyan on black, 0x05 magenta on black.
  EXPECT_EQ(d.AttrAt("The top uploader is:"), 0x03);
  EXPECT_EQ(d.AttrAt("Ulf Uploadson"), 0x05);
  EXPECT_EQ(d.AttrAt("cps speed."), 0x03);
  EXPECT_EQ(d.AttrAt("3412"), 0x05);
  EXPECT_EQ(d.AttrAt("Press any key to quit to"), 0x03);
  EXPECT_EQ(d.AttrAt("pc/x"), 0x05);
  // The logo's signature in dark grey and the door's name in magenta.
  EXPECT_EQ(d.AttrAt("vlkn"), 0x08);
  EXPECT_EQ(d.AttrAt("tarnelix v1.o"), 0x05);
  // Headless, the final screen also reaches standard output as plain lines.
  EXPECT_NE(Slurp(dir / "stdout").find("The top uploader is: Ulf Uploadson"), std::string::npos);
}

TEST_F(DoorReport, NegativeSpeedAndCodesInANamePassThroughThePipeline) {
  // Changes the finished sample before the door starts. The second assignment is quoted for the
  // shell because its value contains a space.
  std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " + (dir / "BBS.DAT").string() +
                    " topUploaderCps=-25536 'topDownloaderName=Rita @X0ERed' >/dev/null";
  ASSERT_EQ(std::system(set.c_str()), 0);
  EXPECT_EQ(RunHeadless("x"), 0);
  host::DumpedScreen d = ReadDump(dir / "screen");
  EXPECT_TRUE(d.Has("Ulf Uploadson with his -25536 cps speed."));
  // @X0E is taken as a colour code and not shown: "Rita @X0ERed" prints as "Rita Red", and from
  // "Red" on the attribute is 0x0E instead of the 0x05 a name has otherwise.
  EXPECT_TRUE(d.Has("Rita Red with his 3412"));
  EXPECT_EQ(d.AttrAt("Red with"), 0x0E);
}

}  // namespace

namespace {

// The report in a real terminal: the door under tmux, its screen as the user sees it.
TEST_F(DoorReport, TerminalRunShowsTheReportAndLeavesTheTerminalUsable) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  testsupport::TmuxSession tmux;
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  // The two stty files are written to the directory the session starts in, hence the "cd -" before
  // the second. The door's status is saved at once, since cd and stty would replace it, and the
  // closing subshell hands it to WaitForExit.
  std::string cmd = "stty -g > before; cd " + testsupport::ShellQuote(dir.string()) +
                    " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) + " " + door +
                    " -N1; code=$?; cd - >/dev/null; stty -g > after; (exit $code)";
  ASSERT_TRUE(tmux.Start(cmd));
  ASSERT_TRUE(tmux.WaitFor("Press any key to quit to pc/x!")) << tmux.Capture();
  std::string plain = tmux.Capture();
  EXPECT_NE(plain.find("The top uploader is: Ulf Uploadson with his 3288 cps speed."),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("The top downloader is: Rita Rapidfire with his 3412 cps speed."),
            std::string::npos);
  // Colours as the terminal shows them: cyan text, the name in magenta.
  std::string coloured = tmux.Capture(true);
  auto line = coloured.find("The top uploader is:");
  ASSERT_NE(line, std::string::npos);
  // Searching from the text onwards keeps name behind line, so the length name - line below cannot
  // wrap around.
  auto name = coloured.find("Ulf Uploadson", line);
  ASSERT_NE(name, std::string::npos);
  // A colour stays in force until it is changed, so the code for cyan may stand anywhere before
  // the text. Matching only the ending "36m" also accepts combined sequences such as "0;36m".
  std::string before = coloured.substr(0, line);
  std::string between = coloured.substr(line, name - line);
  EXPECT_NE(before.rfind("36m"), std::string::npos) << "no cyan before the text";
  EXPECT_NE(between.find("35m"), std::string::npos) << "no magenta before the name";

  tmux.SendText("q");
  EXPECT_EQ(tmux.WaitForExit(), 0);
  EXPECT_EQ(Slurp(fs::path(tmux.Dir()) / "before"), Slurp(fs::path(tmux.Dir()) / "after"))
      << "the terminal's settings were not put back";
}

// Serial consoles and old terminal entries: no colour, or no cursor addressing.
class DoorOnTerminalType : public DoorReport, public ::testing::WithParamInterface<const char*> {};

TEST_P(DoorOnTerminalType, ShowsTheReportAndEndsNormally) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  testsupport::TmuxSession tmux;
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  // TERM is set for the door's command alone; both stty calls run with the session's own value.
  std::string cmd = "stty -g > before; cd " + testsupport::ShellQuote(dir.string()) +
                    " && TERM=" + GetParam() +
                    " PCEXPRESS=" + testsupport::ShellQuote(dir.string()) + " " + door +
                    " -N1; code=$?; cd - >/dev/null; stty -g > after; (exit $code)";
  ASSERT_TRUE(tmux.Start(cmd));
  // On "dumb" the report is not drawn while the door runs, so the test waits for the notice
  // instead and finds the report only after the exit.
  bool drawn = std::string(GetParam()) != "dumb";
  if (drawn)
    ASSERT_TRUE(tmux.WaitFor("Press any key to quit to pc/x!")) << tmux.Capture();
  else
    ASSERT_TRUE(tmux.WaitFor("the screen is shown when the program ends")) << tmux.Capture();
  tmux.SendText("q");
  EXPECT_EQ(tmux.WaitForExit(), 0) << tmux.Capture();
  EXPECT_NE(tmux.Capture().find("The top uploader is: Ulf Uploadson with his 3288 cps speed."),
            std::string::npos)
      << tmux.Capture();
  EXPECT_EQ(Slurp(fs::path(tmux.Dir()) / "before"), Slurp(fs::path(tmux.Dir()) / "after"));
}

INSTANTIATE_TEST_SUITE_P(Types, DoorOnTerminalType,
                         ::testing::Values("vt100", "vt220", "xterm-mono", "dumb"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // "xterm-mono" becomes "xtermmono". Names must stay distinct after the
                           // stripping.
                           std::string name;
                           for (const char* p = i.param; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST_F(DoorReport, SigtermInATerminalIsALostCarrierAndLeavesTheTerminalUsable) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  testsupport::TmuxSession tmux;
  std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
  // Taken before the door starts, as the reference for the byte comparison at the end.
  std::string drop = Slurp(dir / "PCEDOOR.DA1");
  // The inner sh writes its own process id and then becomes the door through exec, which keeps the
  // id, so the signal reaches the door and not a shell around it. The single quotes stop the outer
  // shell from expanding $$ itself.
  std::string cmd = "stty -g > before; cd " + testsupport::ShellQuote(dir.string()) +
                    " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                    " sh -c 'echo $$ > door.pid; exec " + door +
                    " -N1'; code=$?; cd - >/dev/null; stty -g > after; (exit $code)";
  ASSERT_TRUE(tmux.Start(cmd));
  ASSERT_TRUE(tmux.WaitFor("Press any key to quit to pc/x!")) << tmux.Capture();
  std::string pid = Slurp(dir / "door.pid");
  // std::stoi throws on an empty string; the newline after the number does no harm.
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
  // 99 shows that the door handled the signal and ended by itself; death by SIGTERM would show as
  // 143.
  EXPECT_EQ(tmux.WaitForExit(), 99);
  EXPECT_EQ(Slurp(fs::path(tmux.Dir()) / "before"), Slurp(fs::path(tmux.Dir()) / "after"));
  EXPECT_NE(tmux.Capture().find("No carrier..., Exiting with error level 99."), std::string::npos)
      << tmux.Capture();
  // The record went back: only the minutes left may differ.
  std::string after = Slurp(dir / "PCEDOOR.DA1");
  // Fatal, because the loop indexes both strings by the length of the first.
  ASSERT_EQ(after.size(), drop.size());
  for (size_t i = 0; i < drop.size(); ++i) {
    if (i == 1317 || i == 1318) continue;
    EXPECT_EQ(after[i], drop[i]) << "byte " << i;
  }
}

}  // namespace

namespace {

// Texts that end a start-up stay where the user can read them after the door is gone:
// on the terminal, and as plain lines on standard output without one.
TEST(DoorHelp, StaysReadableOnTheTerminalAfterTheDoorEnds) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  testsupport::TmuxSession tmux;
  ASSERT_TRUE(tmux.Start(std::string(VELKAN_BINARY_DIR) + "/tarnelix -?"));
  // The capture comes after the exit, so it shows what remains on the terminal and not what the
  // door drew while running.
  EXPECT_EQ(tmux.WaitForExit(), 0);
  std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("-N  Node number switch"), std::string::npos) << screen;
  EXPECT_NE(screen.find("-?  This help screen switch"), std::string::npos);
}

TEST(DoorHelp, GoesToStandardOutputAsPlainLinesWithoutATerminal) {
  std::string out = fs::temp_directory_path() / ("tarnelix-help-" + std::to_string(getpid()));
  // Input from /dev/null and output into a pipe leave the door no terminal on either. The
  // pipeline's status is cat's, so the door is judged by the text alone.
  std::string cmd = std::string(VELKAN_BINARY_DIR) + "/tarnelix -? </dev/null | cat > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = Slurp(out);
  fs::remove(out);
  // The newlines on both sides require a whole line, without padding or a carriage return at its
  // end.
  EXPECT_NE(text.find("\n -A  Force no ANSI color switch\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escape sequences in plain output";
}

}  // namespace
