#include "kit/console/status_bar.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/session/door_session.h"
#include "pc/video.h"
#include "rt/crt.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

// The high digit of an attribute is the background and the low one the foreground: 7 is light
// grey, 0 black and 4 red. Bit 7 makes the text blink.
constexpr uint8_t kBarText = 0x70;       // black on light grey
constexpr uint8_t kBarHighlight = 0x74;  // red on light grey

class StatusBarTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // ClrScr fills the screen with the current colour, so this must be set first.
    rt::TextAttr = 0x07;
    rt::ClrScr();
    session.monochrome = false;
    // The clock stands at 09:05; the call began then with 60 minutes.
    session.callStartTime = {9, 5, 0, 0};
    // No minute has passed on that clock, so page 2 shows the full 60.
    session.timeLimitMinutes = 60;
    SetFieldText(dropFile.userName, "DEMO CALLER");
    SetFieldText(dropFile.userLocation, "Kiel, Germany");
    SetFieldText(dropFile.sysopComment, "Demo account");
    SetFieldText(dropFile.lastCallTime, "21:14");
    SetFieldText(dropFile.lastCallDate, "03-14-95");
    SetFieldText(dropFile.firstCallDate, "01-02-94");
    SetFieldText(dropFile.birthDate, "07-21-70");
    dropFile.securityLevel = 100;
    dropFile.uploadCount = 12;
    dropFile.uploadBytes = 2500000;
    dropFile.messagesPosted = 42;
    dropFile.callCount = 128;
    dropFile.downloadCount = 57;
    dropFile.downloadBytes = 9175040;
    dropFile.messagesReceived = 17;
    dropFile.uploadWeekBytes = 204800;
    dropFile.uploadMonthBytes = 819200;
    dropFile.byteCredit = 500000;
    dropFile.downloadWeekBytes = 1048576;
    dropFile.downloadMonthBytes = 3145728;
    dropFile.fileCredit = 10;
    dropFile.connectBaud = 14400;
    dropFile.topUploadCps = 1650;
    dropFile.lockedBaud = 38400;
    dropFile.topDownloadCps = 1720;
    dropFile.vipFlag = dropFile.chatRequestFlag = dropFile.killUserFlag = 0;
    // Each ^ switches the highlight and is not drawn, so page 9 shows the text without the marks.
    session.statusBanner = " Tarnelix ^v1.o^ banner";
  }
  // A screen row (1-based), all 80 columns.
  static std::string Row(int row) { return pc::VideoRowText(row - 1); }
  // Columns and rows count from 1 here, as in GotoXY, while the pc video calls count from 0 and
  // take the row first.
  static uint8_t Attr(int column, int row) { return pc::VideoAttr(row - 1, column - 1); }
  // Filling to the screen width makes a comparison also prove that the rest of the row is blank. A
  // longer string would be cut to 80.
  static std::string Padded(std::string s) {
    s.resize(80, ' ');
    return s;
  }
  // WindMin and WindMax keep the row, counted from 0, in their high byte, so adding 1 gives the
  // screen line.
  static int WindowTop() { return (rt::WindMin >> 8) + 1; }
  static int WindowBottom() { return (rt::WindMax >> 8) + 1; }
};
using testsupport::PrintTo;

// The lines are the expected rows without trailing blanks. The name becomes part of the test name,
// so it must be unique and consist of letters, digits or underscores.
struct PageCase {
  const char* name;
  uint8_t page;
  const char* line1;
  const char* line2;
};

class StatusPageTest : public StatusBarTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(StatusPageTest, DrawsItsTwoLinesExactly) {
  const PageCase& c = GetParam();
  ShowStatusPage(c.page);
  EXPECT_EQ(Row(1), Padded(c.line1));
  EXPECT_EQ(Row(2), Padded(c.line2));
  EXPECT_EQ(statusBar.currentPage, c.page);
  EXPECT_TRUE(statusBar.barShown);
  // Labels in the text colour, the rest of the row cleared in the bar's background.
  EXPECT_EQ(Attr(1, 1), kBarText);
  EXPECT_EQ(Attr(80, 2), kBarText);
}

// Numbers are right-aligned in fixed fields, and megabytes are whole: 2500000 bytes appear as 2
// and 9175040 as 9. The bytes 0x18 to 0x1B are the CP437 arrows up, down, right and left, and 0xC4
// is a horizontal line.
INSTANTIATE_TEST_SUITE_P(
    Pages, StatusPageTest,
    ::testing::Values(
        PageCase{"User", 1,
                 " User [DEMO CALLER                   ][Kiel, Germany                 ]  Vip [ ]",
                 " Comment [Demo account                                 ]  Help F5-F8   Chat [ ]"},
        PageCase{"Counts", 2, " LvL [100] UL(#/Mb) [   12/    2] Posted  [   42] Calls [  128]",
                 " Min [ 60] DL(#/Mb) [   57/    9] Recived [   17] Kill User [ ]"},
        PageCase{"Bytes", 3,
                 " UL Week [     204800]      UL Month [     819200]      Byte Cred [     500000]",
                 " DL Week [    1048576]      UL Month [    3145728]      File Cred [         10]"},
        PageCase{"Dates", 4,
                 " Baud rate  [14400] Top UL CPS [1650] Lastdate [03-14-95] First date [01-02-94]",
                 " Lock rate [ 38400] Top DL CPS [1720] Lasttime [21:14] Birthdate  [07-21-70]"},
        PageCase{"AltKeys", 5,
                 " Alt: [C]hat    Send [G]arbage    [H]ang Up    [Q]uit Door    Clean [S]creen",
                 "      [T]ype File    [Z]end File  [J]ump 2 Dos [L]ockout"},
        PageCase{
            "ArrowKeys", 6,
            " Shift: [\x18] Inc Time 1 Min    [\x1A] Inc Time 5 Min    To Inc Acx 5 [Page Up]",
            "        [\x19] Dec Time 1 Min    [\x1B] Dec Time 5 Min    To Dec Acx 5 [Page Down]"},
        PageCase{"InsHomeKeys", 7,
                 " Shift: [Insert] Toggle Vip  User    [Home] Will Send Bell To Wpke User Up ;)",
                 "        [Delete] Toggle Kill User    [End]  Toggle 25/43/50 Screen Lines Mode"},
        PageCase{"FunctionKeys", 8,
                 " [F1]..[F4] Information  [F5] Help: Alt Keys  [F6] Help: Arrow/PgUp/PgDn Keys",
                 " [F7] Help: Ins/Home/Del/End Keys  [F9] About Door  [F10] Removes The Bar"},
        PageCase{
            "About", 9, " Tarnelix v1.o banner",
            "\xC4\xC4[ Written with the Velkan door kit, version 2.67, for PC-Express ]\xC4\xC4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusBarTest, ValuesAreHighlightedAndTheToggleCarriesOverLines) {
  ShowStatusPage(2);
  // The row begins with a blank, LvL and another blank, which puts the bracket in column 6 and the
  // three digits in columns 7 to 9.
  EXPECT_EQ(Attr(6, 1), kBarText);       // "["
  EXPECT_EQ(Attr(7, 1), kBarHighlight);  // the level
  EXPECT_EQ(Attr(10, 1), kBarText);      // "]"
  EXPECT_FALSE(statusBar.barHighlightOn);
  // An odd "^" leaves the highlight on for the next line.
  DrawStatusBar("a^b", "c^d");
  EXPECT_EQ(Attr(1, 1), kBarText);
  EXPECT_EQ(Attr(2, 1), kBarHighlight);
  EXPECT_EQ(Attr(1, 2), kBarHighlight);
  EXPECT_EQ(Attr(2, 2), kBarText);
}

TEST_F(StatusBarTest, AboutLineFrameIsHighlightedAndNamesTheKit) {
  ShowStatusPage(9);
  std::string row = Row(2);
  EXPECT_EQ(row.substr(0, 3), "\xC4\xC4[");
  EXPECT_EQ(Attr(1, 2), kBarText);
  EXPECT_EQ(Attr(3, 2), kBarHighlight);  // "["
  // find counts from 0 and columns from 1, hence the + 1 in the Attr calls.
  size_t kit = row.find("Velkan");
  ASSERT_NE(kit, std::string::npos);
  EXPECT_EQ(Attr(int(kit) + 1, 2), kBarHighlight);
  EXPECT_NE(row.find("2.67"), std::string::npos);
  size_t close = row.find(']');
  EXPECT_EQ(Attr(int(close) + 1, 2), kBarHighlight);
  EXPECT_EQ(row.substr(close + 1, 2), "\xC4\xC4");
}

TEST_F(StatusBarTest, LongBannerStopsAtColumn80) {
  // The door's banner: 85 characters with its four "^".
  session.statusBanner = rt::CountedString((" " + std::string(84, 'B')).c_str());
  rt::GotoXY(1, 3);
  rt::CrtWrite("door text");
  ShowStatusPage(9);
  // Of the 85 characters, 80 are drawn: the blank and 79 of the 84 letters. The other five must
  // not run on into row 2.
  EXPECT_EQ(Row(1), " " + std::string(79, 'B'));
  EXPECT_EQ(Row(2).substr(0, 3), "\xC4\xC4[");
  EXPECT_EQ(Row(3).substr(0, 9), "door text");
}

TEST_F(StatusBarTest, WindowStartsBelowTheBarAndTheCursorKeepsItsScreenLine) {
  rt::GotoXY(5, 10);
  ShowStatusPage(1);
  EXPECT_EQ(WindowTop(), 3);
  EXPECT_EQ(WindowBottom(), 25);
  EXPECT_EQ(pc::GetVideoCursor().row, 9);
  EXPECT_EQ(pc::GetVideoCursor().col, 4);
  // Another page leaves the window alone.
  ShowStatusPage(2);
  EXPECT_EQ(WindowTop(), 3);
  EXPECT_EQ(pc::GetVideoCursor().row, 9);
  ShowStatusPage(10);
  EXPECT_FALSE(statusBar.barShown);
  EXPECT_EQ(WindowTop(), 1);
  EXPECT_EQ(pc::GetVideoCursor().row, 9);
  EXPECT_EQ(pc::GetVideoCursor().col, 4);
}

TEST_F(StatusBarTest, CursorOnTheBarRowsIsKeptInsideTheWindow) {
  rt::GotoXY(7, 2);
  ShowStatusPage(1);
  EXPECT_EQ(pc::GetVideoCursor().row, 2);
  EXPECT_EQ(pc::GetVideoCursor().col, 6);
  rt::CrtWrite("x");
  EXPECT_EQ(Row(2).substr(0, 9), " Comment ");
}

TEST_F(StatusBarTest, HideClearsTheRowsInTheDoorsColour) {
  ShowStatusPage(1);
  // The colour changes after the bar was drawn, so the cleared cells show that the current
  // TextAttr is used.
  rt::TextAttr = 0x1E;
  ShowStatusPage(10);
  EXPECT_EQ(Row(1), std::string(80, ' '));
  EXPECT_EQ(Row(2), std::string(80, ' '));
  EXPECT_EQ(Attr(1, 1), 0x1E);
  EXPECT_EQ(Attr(80, 2), 0x1E);
  EXPECT_EQ(rt::TextAttr, 0x1E);
  // Hiding keeps the number of the last page, so barShown is what tells whether the bar is
  // visible.
  EXPECT_EQ(statusBar.currentPage, 1);
}

struct NoOpCase {
  const char* name;
  bool shownFirst;
  uint8_t page;
};
class PageNoOpTest : public StatusBarTest, public ::testing::WithParamInterface<NoOpCase> {};

TEST_P(PageNoOpTest, LeavesScreenAndStateAlone) {
  if (GetParam().shownFirst) ShowStatusPage(3);
  rt::GotoXY(1, 1);
  rt::CrtWrite("mark");
  std::string before = Screen();
  // This is a copy, because statusBar itself is what the call could change.
  StatusBar state = statusBar;
  ShowStatusPage(GetParam().page);
  EXPECT_EQ(Screen(), before);
  EXPECT_EQ(statusBar.barShown, state.barShown);
  EXPECT_EQ(statusBar.currentPage, state.currentPage);
}

// Page 10 has nothing to remove when no bar is shown, and 0 and 11 lie outside the range 1 to 10.
INSTANTIATE_TEST_SUITE_P(Pages, PageNoOpTest,
                         ::testing::Values(NoOpCase{"HideWhenHidden", false, 10},
                                           NoOpCase{"PageZero", true, 0},
                                           NoOpCase{"PageEleven", true, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusBarTest, MarksOfPage1And2) {
  dropFile.vipFlag = 1;
  dropFile.chatRequestFlag = 1;
  dropFile.killUserFlag = 1;
  ShowStatusPage(1);
  // A string index is one less than the column, so index 77 is column 78.
  EXPECT_EQ(Row(1)[77], '\x04');
  // The value is 0x80 for blinking, 0x70 for the grey background and 0x0A for light green.
  EXPECT_EQ(Attr(78, 1), 0xFA);  // blinking light green on light grey
  EXPECT_EQ(Row(2)[77], '\x04');
  EXPECT_EQ(Attr(78, 2), 0xFC);  // blinking light red
  ShowStatusPage(2);
  EXPECT_EQ(Row(2)[61], '\x04');
  EXPECT_EQ(Attr(62, 2), 0xFC);
  // The brackets on both sides must survive, so the mark may replace only one cell.
  EXPECT_EQ(Row(2)[60], '[');
  EXPECT_EQ(Row(2)[62], ']');
}

TEST_F(StatusBarTest, DrawBarTextKeepsTheDoorsCursorAndColour) {
  ShowStatusPage(2);
  rt::GotoXY(4, 5);
  rt::TextAttr = 0x1F;
  // The arguments are foreground, background, column, row and text. With colour on, background 15
  // comes out as the bar's grey 7, which gives 0x74.
  DrawBarText(4, 15, 7, 1, "255");
  EXPECT_EQ(Row(1).substr(6, 3), "255");
  EXPECT_EQ(Attr(7, 1), 0x74);
  EXPECT_EQ(rt::WhereX(), 4);
  EXPECT_EQ(rt::WhereY(), 5);
  EXPECT_EQ(rt::TextAttr, 0x1F);
}

TEST_F(StatusBarTest, DrawBarTextRefusesPlacesOutsideTheBar) {
  ShowStatusPage(2);
  std::string before = Screen();
  DrawBarText(4, 15, 1, 0, "x");
  DrawBarText(4, 15, 1, 3, "x");
  DrawBarText(4, 15, 0, 1, "x");
  DrawBarText(4, 15, 81, 1, "x");
  EXPECT_EQ(Screen(), before);
  // A text from column 79 is cut at the edge instead of wrapping.
  DrawBarText(4, 15, 79, 1, "xyz");
  EXPECT_EQ(Row(1).substr(78), "xy");
  // Screen puts one separator after the 80 columns of a row, so row 2 starts at offset 81.
  EXPECT_EQ(Row(2), before.substr(81, 80));
}

struct MonoCase {
  const char* name;
  uint8_t colour, background, attr;
};
class MonoMappingTest : public StatusBarTest, public ::testing::WithParamInterface<MonoCase> {};

TEST_P(MonoMappingTest, MapsTheColours) {
  session.monochrome = true;
  DrawBarText(GetParam().colour, GetParam().background, 10, 1, "x");
  EXPECT_EQ(Attr(10, 1), GetParam().attr);
}

// On background 7 the text turns black and keeps only its blink bit, so 0x8C gives 0xF0. On 15 the
// background turns black, colours below 8 become grey 7 and brighter ones white 15: 0x8A is
// blinking colour 10 and gives 0x8F. Grey and white on background 1 keep their colour but lose the
// background.
INSTANTIATE_TEST_SUITE_P(
    Colours, MonoMappingTest,
    ::testing::Values(MonoCase{"OnGreyDark", 4, 7, 0x70}, MonoCase{"OnGreyBlinking", 0x8C, 7, 0xF0},
                      MonoCase{"LowToGrey", 4, 15, 0x07}, MonoCase{"BrightToWhite", 10, 15, 0x0F},
                      MonoCase{"BlinkLowToGrey", 0x84, 15, 0x87},
                      MonoCase{"BlinkBrightToWhite", 0x8A, 15, 0x8F},
                      MonoCase{"GreyStays", 7, 1, 0x07}, MonoCase{"WhiteStays", 15, 1, 0x0F}),
    [](const auto& info) { return std::string(info.param.name); });

// manyRows is the height after the first toggle. For the monochrome adapter it equals the usual
// 25.
struct LinesCase {
  const char* name;
  pc::VideoKind kind;
  int manyRows;
};
class ScreenLinesTest : public StatusBarTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(ScreenLinesTest, TogglesAndRedrawsTheBar) {
  // The adapter must be in place before InitCrt sets up the CRT state for it. The colour is set
  // last, as its survival is checked below.
  pc::InstallVideo(GetParam().kind);
  rt::InitCrt();
  session.monochrome = GetParam().kind == pc::VideoKind::Mono;
  rt::TextAttr = 0x1E;
  ShowStatusPage(5);
  ToggleScreenLines();
  EXPECT_EQ(pc::VideoRows(), GetParam().manyRows);
  EXPECT_EQ(WindowTop(), 3);
  // The window has to reach the new last line, and ansiConsole must hold the same height.
  EXPECT_EQ(WindowBottom(), GetParam().manyRows);
  EXPECT_EQ(ansiConsole.screenRows, GetParam().manyRows);
  EXPECT_EQ(Row(1).substr(0, 10), " Alt: [C]h");
  EXPECT_EQ(rt::TextAttr, 0x1E);
  ToggleScreenLines();
  EXPECT_EQ(pc::VideoRows(), 25);
  EXPECT_EQ(WindowTop(), 3);
  EXPECT_EQ(WindowBottom(), 25);
  EXPECT_FALSE(statusBar.manyLinesMode);
  EXPECT_EQ(Row(1).substr(0, 10), " Alt: [C]h");
}

INSTANTIATE_TEST_SUITE_P(Adapters, ScreenLinesTest,
                         ::testing::Values(LinesCase{"Vga", pc::VideoKind::Vga, 50},
                                           LinesCase{"Ega", pc::VideoKind::Ega, 43},
                                           LinesCase{"MonoStays25", pc::VideoKind::Mono, 25}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no bar shown, the toggle must neither reserve the top two lines nor bring the bar up.
TEST_F(StatusBarTest, WithoutTheBarTheTallerScreenIsAllWindow) {
  ToggleScreenLines();
  EXPECT_EQ(WindowTop(), 1);
  EXPECT_EQ(WindowBottom(), 50);
  EXPECT_FALSE(statusBar.barShown);
}

TEST_F(StatusBarTest, TheDoorsEndPutsTwentyFiveLinesBack) {
  session.savedVideoMode = 3;
  ShowStatusPage(1);
  ToggleScreenLines();
  ASSERT_EQ(pc::VideoRows(), 50);
  // An empty program is enough, since the taller mode is undone when the program ends. Mode 3 is
  // the 80-column colour text mode.
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_EQ(pc::VideoRows(), 25);
  EXPECT_EQ(rt::LastMode, rt::CO80);
}

TEST_F(StatusBarTest, OutputScrollingBeneathLeavesTheBarStanding) {
  ShowStatusPage(4);
  std::string bar = Row(1) + Row(2);
  rt::TextAttr = 0x47;  // a background that a scroll would spread
  // Sixty lines are far more than the 23 of the window, so it scrolls many times.
  for (int i = 0; i < 60; ++i)
    AnsiConsoleWrite(rt::CountedString("line ") + rt::CountedString(char('0' + i % 10)) + "\r\n");
  EXPECT_EQ(Row(1) + Row(2), bar);
  EXPECT_EQ(Attr(1, 1), kBarText);
  // The last line written has i = 59 and so ends in 9. Its line end moves the cursor to row 25 and
  // leaves the text on row 24.
  EXPECT_EQ(Row(24).substr(0, 6), "line 9");
}

}  // namespace
}  // namespace velkan
