/*
 * Checks how the emulated PC screen and keyboard appear on a host terminal. The character tables
 * and the text of the last screen are tested in process; the rest starts a demo program in a tmux
 * session of its own. Those tests wait for text on the screen before they send a key, a signal or
 * a new size, then look at the captured picture and the exit code. The shell line that starts the
 * demo saves the tty settings before and after it, and several tests compare the two to see that
 * the terminal was given back.
 */
#include "host/terminal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/cp437.h"
#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/video.h"
#include "tests/support/case_names.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace {

TEST(Cp437, ControlCodesAndHighHalfAreGlyphs) {
  EXPECT_EQ(host::Cp437ToUtf8(uint8_t(0x01)), "\u263A");
  EXPECT_EQ(host::Cp437ToUtf8(uint8_t(0x18)), "\u2191");
  EXPECT_EQ(host::Cp437ToUtf8(uint8_t(0xB0)), "\u2591");
  EXPECT_EQ(host::Cp437ToUtf8(uint8_t(0xC4)), "\u2500");
  EXPECT_EQ(host::Cp437ToUtf8(uint8_t('A')), "A");
  EXPECT_EQ(host::Cp437ToUtf8(uint8_t(0x00)), " ");
}

TEST(Cp437, EveryGlyphLeadsBackToItsByte) {
  // Starts at 1: byte 0 shows as a blank and would come back as 20h.
  for (int c = 0x01; c < 0x100; ++c)
    EXPECT_EQ(host::Cp437OfUnicode(host::Cp437ToUnicode(uint8_t(c))), c) << c;
  EXPECT_EQ(host::Cp437OfUnicode(U' '), 0x20);     // not NUL, which shows the same blank
  EXPECT_EQ(host::Cp437OfUnicode(U'\u20AC'), -1);  // the euro sign came after the PC
}

TEST(FinalScreen, RowsWithColoursAndNoTrailingBlankRows) {
  pc::ResetMachine();
  pc::SetHostClock(&host::TheRealClock());
  pc::InstallVideo(pc::VideoKind::Vga);
  // A cell is a word, character in the low byte and attribute in the high one. 1Eh is background 1
  // and foreground 0Eh; the PC and ANSI number their colours differently, so blue, 1, comes out as
  // 44 and yellow as 93.
  pc::PokeW(0xB800, 0, 0x1E48);  // 'H' yellow on blue
  pc::PokeW(0xB800, 2, 0x0769);  // 'i'
  // A row is 80 cells of 2 bytes, so 160 * 2 is the start of the third row, and the second stays
  // blank.
  pc::PokeW(0xB800, 160 * 2, 0x07DB);
  std::string text = host::FinalScreenText();
  // The blank row between the two written ones is kept as a reset and a newline; the blank rows
  // after the last written one are left out.
  EXPECT_EQ(text, "\x1b[0;93;44mH\x1b[0;37;40mi\x1b[0m\n\x1b[0m\n\x1b[0;37;40m\u2588\x1b[0m\n");
}

// The real terminal: the demo program under tmux.
class TerminalTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux not installed");
    program_ = std::string(VELKAN_BINARY_DIR) + "/vpcscreen";
    // Opened just to see that the program was built; otherwise the tests would fail later, waiting
    // for a screen that never comes.
    std::ifstream probe(program_);
    ASSERT_TRUE(probe.good()) << "build the vpcscreen tool first: " << program_;
  }
  // The demo between two stty -g readings, so the test can see the tty came back.
  bool StartDemo(testsupport::TmuxSession& t, const std::string& termType = "",
                 const std::string& env = "", const std::string& args = "", int rows = 25) {
    std::string type = termType.empty() ? "" : "TERM=" + termType + " ";
    // The assignments stand before the program alone, so both stty calls run with the session's
    // own TERM and locale. The exit code is kept aside because the second stty would replace it,
    // and the subshell makes it the last status again. The file names are relative to the
    // session's directory, where the tests read them.
    return t.Start("stty -g > before; " + type + env + " " + testsupport::ShellQuote(program_) +
                       " --pidfile pid " + args + "; code=$?; stty -g > after; (exit $code)",
                   80, rows);
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string program_;
};

TEST_F(TerminalTmuxTest, ShowsColoursAndGlyphs) {
  testsupport::TmuxSession t;
  ASSERT_TRUE(StartDemo(t));
  ASSERT_TRUE(t.WaitFor("Press a key"));
  std::string plain = t.Capture();
  EXPECT_NE(plain.find("VPCSCREEN RED GREEN"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\u2554\u2550\u2557\u263A\u2665\u2591\u2592\u2588"), std::string::npos)
      << plain;
  std::string coloured = t.Capture(true);
  // Yellow on blue, bright white on red, light green.
  EXPECT_NE(coloured.find("\x1b[44mVPCSCREEN"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[93m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[41mRED"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[92mGREEN"), std::string::npos) << coloured;
  t.SendText("q");
  EXPECT_EQ(t.WaitForExit(), 0);
}
using testsupport::PrintTo;

struct TmuxKeyCase {
  const char* name;
  const char* key;  // tmux key name
  // ASCII code, scan code and shift flags in hex: 02 is Shift, 04 Ctrl, 08 Alt. Shift with F1 has
  // a scan code of its own, 54 in place of 3B, while Shift with PgUp keeps 49 and differs from the
  // plain key by the flag alone.
  const char* shown;
};

// The parameter comes in through the interface because the fixture is a Test already;
// TestWithParam would bring in a second Test base.
class TerminalKeyTest : public TerminalTmuxTest,
                        public ::testing::WithParamInterface<TmuxKeyCase> {};

TEST_P(TerminalKeyTest, KeyReachesTheProgramAsBiosCodes) {
  testsupport::TmuxSession t;
  ASSERT_TRUE(StartDemo(t));
  ASSERT_TRUE(t.WaitFor("Press a key"));
  t.SendKeys({GetParam().key});
  EXPECT_EQ(t.WaitForExit(), 0);
  // The last screen stays readable on the terminal after the program ended.
  EXPECT_NE(t.Capture().find(GetParam().shown), std::string::npos) << t.Capture();
  EXPECT_NE(t.Capture().find("Press a key"), std::string::npos);
  EXPECT_EQ(Read(t.Dir() + "/before"), Read(t.Dir() + "/after"));
}

INSTANTIATE_TEST_SUITE_P(Keys, TerminalKeyTest,
                         ::testing::Values(TmuxKeyCase{"F1", "F1", "KEY 00 3B 00"},
                                           TmuxKeyCase{"AltX", "M-x", "KEY 00 2D 08"},
                                           TmuxKeyCase{"ShiftF1", "S-F1", "KEY 00 54 02"},
                                           TmuxKeyCase{"CtrlLeft", "C-Left", "KEY 00 73 04"},
                                           TmuxKeyCase{"Escape", "Escape", "KEY 1B 01 00"}),
                         [](const ::testing::TestParamInfo<TmuxKeyCase>& i) {
                           return std::string(i.param.name);
                         });

// Every key the sysop's console acts on, as tmux sends it, with the shift flags it
// leaves in the BIOS data area.
INSTANTIATE_TEST_SUITE_P(
    HotKeys, TerminalKeyTest,
    ::testing::Values(
        TmuxKeyCase{"F2", "F2", "KEY 00 3C 00"}, TmuxKeyCase{"F3", "F3", "KEY 00 3D 00"},
        TmuxKeyCase{"F4", "F4", "KEY 00 3E 00"}, TmuxKeyCase{"F5", "F5", "KEY 00 3F 00"},
        TmuxKeyCase{"F6", "F6", "KEY 00 40 00"}, TmuxKeyCase{"F7", "F7", "KEY 00 41 00"},
        TmuxKeyCase{"F8", "F8", "KEY 00 42 00"}, TmuxKeyCase{"F9", "F9", "KEY 00 43 00"},
        TmuxKeyCase{"F10", "F10", "KEY 00 44 00"},
        TmuxKeyCase{"ShiftInsert", "S-IC", "KEY 00 52 02"},
        TmuxKeyCase{"ShiftDelete", "S-DC", "KEY 00 53 02"},
        TmuxKeyCase{"ShiftHome", "S-Home", "KEY 00 47 02"},
        TmuxKeyCase{"ShiftEnd", "S-End", "KEY 00 4F 02"},
        TmuxKeyCase{"ShiftPgUp", "S-PPage", "KEY 00 49 02"},
        TmuxKeyCase{"ShiftPgDn", "S-NPage", "KEY 00 51 02"},
        TmuxKeyCase{"ShiftUp", "S-Up", "KEY 00 48 02"},
        TmuxKeyCase{"ShiftDown", "S-Down", "KEY 00 50 02"},
        TmuxKeyCase{"ShiftRight", "S-Right", "KEY 00 4D 02"},
        TmuxKeyCase{"ShiftLeft", "S-Left", "KEY 00 4B 02"},
        TmuxKeyCase{"PgUpWithoutShift", "PPage", "KEY 00 49 00"},
        TmuxKeyCase{"AltC", "M-c", "KEY 00 2E 08"}, TmuxKeyCase{"AltQ", "M-q", "KEY 00 10 08"},
        TmuxKeyCase{"AltH", "M-h", "KEY 00 23 08"}, TmuxKeyCase{"AltG", "M-g", "KEY 00 22 08"},
        TmuxKeyCase{"AltT", "M-t", "KEY 00 14 08"}, TmuxKeyCase{"AltS", "M-s", "KEY 00 1F 08"},
        TmuxKeyCase{"AltJ", "M-j", "KEY 00 24 08"}, TmuxKeyCase{"AltL", "M-l", "KEY 00 26 08"},
        TmuxKeyCase{"AltZ", "M-z", "KEY 00 2C 08"}),
    [](const ::testing::TestParamInfo<TmuxKeyCase>& i) { return std::string(i.param.name); });

struct TermTypeCase {
  const char* name;
  const char* term;
  const char* look;  // how yellow on blue shows, as tmux reports it; "" for no picture
  const char* notice;
};

class TerminalTypeTest : public TerminalTmuxTest,
                         public ::testing::WithParamInterface<TermTypeCase> {};

// Serial consoles and old terminal entries: no colour, or no cursor addressing at all.
TEST_P(TerminalTypeTest, RunsAndEndsNormallyOnTheTerminal) {
  const TermTypeCase& c = GetParam();
  testsupport::TmuxSession t;
  ASSERT_TRUE(StartDemo(t, c.term));
  if (*c.look) {
    ASSERT_TRUE(t.WaitFor("Press a key")) << t.Capture();
    std::string coloured = t.Capture(true);
    // Without colour, yellow on blue shows as bold reverse, 1;7. The linux type has eight colours,
    // so bright yellow becomes bold plus 33, with 44 for the blue.
    EXPECT_NE(coloured.find(std::string(c.look) + "VPCSCREEN"), std::string::npos) << coloured;
    EXPECT_NE(t.Capture().find("\u2554\u2550\u2557\u263A\u2665\u2591\u2592\u2588"),
              std::string::npos);
  } else {
    // Nothing is drawn, yet the keys work and the screen is shown at the end.
    ASSERT_TRUE(t.WaitFor(c.notice)) << t.Capture();
  }
  t.SendText("q");
  EXPECT_EQ(t.WaitForExit(), 0) << t.Capture();
  // Taken after the end, so the demo's last screen must be on the terminal even where nothing was
  // drawn before. KEY 71 10 00 is q: ASCII 71h, scan code 10h.
  std::string screen = t.Capture();
  EXPECT_NE(screen.find("KEY 71 10 00"), std::string::npos) << screen;
  EXPECT_NE(screen.find("VPCSCREEN RED GREEN"), std::string::npos) << screen;
  EXPECT_EQ(Read(t.Dir() + "/before"), Read(t.Dir() + "/after"));
}

INSTANTIATE_TEST_SUITE_P(
    Types, TerminalTypeTest,
    ::testing::Values(TermTypeCase{"Vt100", "vt100", "\x1b[1;7m", ""},
                      TermTypeCase{"Vt220", "vt220", "\x1b[1;7m", ""},
                      TermTypeCase{"XtermMono", "xterm-mono", "\x1b[1;7m", ""},
                      TermTypeCase{"Linux", "linux", "\x1b[1m\x1b[33m\x1b[44m", ""},
                      TermTypeCase{"Dumb", "dumb", "", "TERM=dumb cannot place the cursor"},
                      TermTypeCase{"Unknown", "no-such-terminal", "",
                                   "TERM=no-such-terminal is unknown here"}),
    [](const ::testing::TestParamInfo<TermTypeCase>& i) { return std::string(i.param.name); });

// The 50-row screen on terminals of 25 and of 52 rows, and a terminal made taller.
TEST_F(TerminalTmuxTest, FiftyRowsOnAShorterTerminalSaySoAndShowWhenItGrows) {
  testsupport::TmuxSession t;
  ASSERT_TRUE(StartDemo(t, "", "", "--rows50", 25));
  // Of the 25 rows one goes to the notice, which leaves 24 for the picture. Waiting for it also
  // makes sure the short screen was drawn before the terminal grows.
  ASSERT_TRUE(t.WaitFor("Screen 80x50, terminal 80x25: rows 1-24 shown; enlarge the terminal"))
      << t.Capture();
  EXPECT_NE(t.Capture().find("Press a key"), std::string::npos);
  EXPECT_EQ(t.Capture().find("LAST ROW"), std::string::npos);
  t.Resize(80, 50);
  ASSERT_TRUE(t.WaitFor("LAST ROW")) << t.Capture();
  EXPECT_EQ(t.Capture().find("Screen 80x50"), std::string::npos);
  t.SendText("q");
  EXPECT_EQ(t.WaitForExit(), 0);
  EXPECT_EQ(Read(t.Dir() + "/before"), Read(t.Dir() + "/after"));
}

TEST_F(TerminalTmuxTest, FiftyRowsFitATallTerminal) {
  testsupport::TmuxSession t;
  ASSERT_TRUE(StartDemo(t, "", "", "--rows50", 52));
  ASSERT_TRUE(t.WaitFor("LAST ROW")) << t.Capture();
  EXPECT_NE(t.Capture().find("Press a key"), std::string::npos);
  EXPECT_EQ(t.Capture().find("Screen 80x50"), std::string::npos);
  t.SendText("q");
  EXPECT_EQ(t.WaitForExit(), 0);
}

// A locale that is not UTF-8: the terminal's own line drawing (shifted out to its
// alternate set) and ASCII stand-ins, on the screen and in the last picture.
TEST_F(TerminalTmuxTest, NonUtf8LocaleGetsLineDrawingAndStandIns) {
  testsupport::TmuxSession t;
  // LC_ALL outranks the other locale variables, so C wins whatever the session has set.
  ASSERT_TRUE(StartDemo(t, "", "LC_ALL=C LANG="));
  ASSERT_TRUE(t.WaitFor("Press a key")) << t.Capture();
  std::string coloured = t.Capture(true);
  // 0E switches to the terminal's line drawing set and 0F back: lqk is corner, line, corner, and
  // aa0 the two shades and the block. Smiley and heart come as o and *. The literal is cut after
  // the second 0E because the a that follows would be read as part of the escape.
  EXPECT_NE(coloured.find("\x0elqk\x0fo*\x0e"
                          "aa0\x0f"),
            std::string::npos)
      << coloured;
  t.SendText("q");
  EXPECT_EQ(t.WaitForExit(), 0);
  // The last picture is plain ASCII without the switching: +=+ for the box, o* as before, ### for
  // shades and block.
  EXPECT_NE(t.Capture().find("+=+o*###"), std::string::npos) << t.Capture();
  EXPECT_EQ(t.Capture().find("\u2554"), std::string::npos) << "UTF-8 in an ASCII locale";
}

struct SignalCase {
  const char* name;
  const char* signal;
  bool graceful;  // recorded for the program, which then ends normally
};

class TerminalSignalTest : public TerminalTmuxTest,
                           public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TerminalSignalTest, TerminalIsRestoredAfterTheSignal) {
  testsupport::TmuxSession t;
  ASSERT_TRUE(StartDemo(t));
  ASSERT_TRUE(t.WaitFor("Press a key"));
  std::string pid = Read(t.Dir() + "/pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(std::system(("kill -" + std::string(GetParam().signal) + " " + pid).c_str()), 0);
  int code = t.WaitForExit();
  if (GetParam().graceful) {
    // 3 is the demo's own exit code after it saw the signal, and 15 is SIGTERM's number.
    EXPECT_EQ(code, 3);
    EXPECT_NE(t.Capture().find("SIGNAL 15"), std::string::npos) << t.Capture();
  } else {
    // The shell reports death by signal n as 128 + n, so QUIT, 3, gives 131 and SEGV, 11, gives
    // 139.
    EXPECT_GT(code, 128);
  }
  std::string before = Read(t.Dir() + "/before");
  // Two unreadable files would compare as equal, so the first has to hold something.
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, Read(t.Dir() + "/after"));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignalTest,
                         ::testing::Values(SignalCase{"Term", "TERM", true},
                                           SignalCase{"Quit", "QUIT", false},
                                           SignalCase{"Segv", "SEGV", false}),
                         [](const ::testing::TestParamInfo<SignalCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
