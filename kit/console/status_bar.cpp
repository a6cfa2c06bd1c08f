/*
 * Paints a two-line panel over rows 1 and 2 of the local screen while the door's text goes on in
 * the console window below. A page number becomes two marked-up strings, written at absolute BIOS
 * positions, and the flag marks go on top. The drawing routines share statusBar, where they save
 * the window-relative cursor and the attribute and take them back at the end. Showing or hiding
 * the panel also moves the top of the window, so the saved row is shifted by two to keep the
 * door's place.
 */
#include "kit/console/status_bar.h"

#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/session/door_session.h"
#include "kit/session/key_input.h"
#include "kit/util/text_helpers.h"
#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "rt/crt.h"

namespace velkan {

StatusBar statusBar;

const char* const aboutLine =
    "\xC4\xC4^[^ Written with the ^Velkan^ door kit, version 2.67, for PC-Express ^]^\xC4\xC4";

namespace {

using rt::CountedString;

constexpr uint8_t kHighlightToggle = '^';
constexpr int16_t kEgaInfoUnanswered = -1;  // CX as the request leaves it without an EGA

StatusBar& bar = statusBar;

// The last row of the screen, 1-based, as the BIOS data area says (a monochrome
// adapter leaves the byte 0: 25 rows).
uint8_t LastScreenRow() {
  // The byte holds the index of the last row, so 24 means 25 rows and 49 means 50.
  uint8_t lastIndex = pc::PeekB(pc::bda::kSeg, pc::bda::kRows);
  return uint8_t(lastIndex == 0 ? 25 : lastIndex + 1);
}

// The absolute cursor column, 1-based.
uint8_t CursorColumn() {
  // BIOS function 3 gives the column in DL, counted from 0 at the screen's edge whatever window is
  // set; hence the + 1.
  pc::Registers r;
  r.ah = 0x03;
  r.bh = 0;
  pc::Intr(0x10, r);
  return uint8_t(r.dl + 1);
}

// There is one save slot, not a stack: a second save before the restore would lose the door's
// position.
void SaveCursorAndAttr() {
  bar.savedColumn = rt::WhereX();
  bar.savedRow = rt::WhereY();
  bar.savedAttr = rt::TextAttr;
}

// GotoXY ignores a place outside the window; a cursor left above the window would let
// the door's next text overwrite the bar, so a row above the window becomes its first.
void RestoreCursorAndAttr(int row) {
  if (row < 1) row = 1;
  rt::GotoXY(bar.savedColumn, uint8_t(row));
  rt::TextAttr = bar.savedAttr;
  RestoreCursorShape();
}

void SetBarColours(uint8_t colour, uint8_t background) {
  rt::TextColor(colour);
  rt::TextBackground(background);
}

// The window below the bar, or the whole screen.
void SetConsoleWindow() {
  // barShown picks the top row, so callers change that flag before they call this.
  uint8_t last = LastScreenRow();
  rt::Window(1, bar.barShown ? 3 : 1, barColumns, last);
  ansiConsole.screenRows = last;
}

CountedString Field(const CountedString& text, uint8_t width) {
  return PadText(text, width, ' ');
}
CountedString Num(int32_t value, uint8_t width) {
  return NumberText(value, width);
}

// Draws only flags that are set, because the page text has just put a blank in the boxes. The
// columns depend on the widths in StatusPageLine: on page 1, 7 characters, a 30-wide name, 2, a
// 30-wide location and 8 more make 77, so the inside of the box is column 78.
void DrawMarks(uint8_t page) {
  if (page == 1) {
    if (FlagSet(dropFile.vipFlag))
      DrawBarText(vipMarkColour, bar.barBackground, page1MarkColumn, 1,
                  CountedString(char(barMark)));
    if (FlagSet(dropFile.chatRequestFlag))
      DrawBarText(flagMarkColour, bar.barBackground, page1MarkColumn, 2,
                  CountedString(char(barMark)));
  } else if (page == 2 && FlagSet(dropFile.killUserFlag)) {
    DrawBarText(flagMarkColour, bar.barBackground, killMarkColumn, 2, CountedString(char(barMark)));
  }
}

}  // namespace

// Builds text and draws nothing. Carets take no width on the screen; keep them in pairs, because
// WriteBarLine carries its highlight state over to the next line. An unknown page gives an empty
// string.
CountedString StatusPageLine(uint8_t page, uint8_t line) {
  const DropFileRecord& d = dropFile;
  CountedString s;
  bool first = line == 1;
  switch (page) {
    case 1:
      if (first)
        s = CountedString(" User [^") + Field(FieldText(d.userName), 30) + "^][^" +
            Field(FieldText(d.userLocation), 30) + "^]  Vip [ ]";
      else
        s = CountedString(" Comment [^") + Field(FieldText(d.sysopComment), 45) +
            "^]  Help F5-F8   Chat [ ]";
      break;
    case 2:
      // Both lines start with a six-character label, which puts the level and the minutes at
      // page2ValueColumn, where the hot keys overwrite them. Megabytes are whole millions: 2500000
      // bytes show as 2.
      if (first)
        s = CountedString(" LvL [^") + Num(d.securityLevel, 3) + "^] UL(#/Mb) [^" +
            Num(d.uploadCount, 5) + "^/^" + Num(d.uploadBytes / 1000000, 5) + "^] Posted  [^" +
            Num(d.messagesPosted, 5) + "^] Calls [^" + Num(d.callCount, 5) + "^]";
      else
        s = CountedString(" Min [^") + Num(MinutesLeft(), 3) + "^] DL(#/Mb) [^" +
            Num(d.downloadCount, 5) + "^/^" + Num(d.downloadBytes / 1000000, 5) + "^] Recived [^" +
            Num(d.messagesReceived, 5) + "^] Kill User [ ]";
      break;
    case 3:
      if (first)
        s = CountedString(" UL Week [^") + Num(d.uploadWeekBytes, 11) + "^]      UL Month [^" +
            Num(d.uploadMonthBytes, 11) + "^]      Byte Cred [^" + Num(d.byteCredit, 11) + "^]";
      else
        s = CountedString(" DL Week [^") + Num(d.downloadWeekBytes, 11) + "^]      UL Month [^" +
            Num(d.downloadMonthBytes, 11) + "^]      File Cred [^" + Num(d.fileCredit, 11) + "^]";
      break;
    case 4:
      if (first)
        s = CountedString(" Baud rate  [^") + Num(d.connectBaud, 5) + "^] Top UL CPS [^" +
            Num(d.topUploadCps, 4) + "^] Lastdate [^" + FieldText(d.lastCallDate) +
            "^] First date [^" + FieldText(d.firstCallDate) + "^]";
      else
        s = CountedString(" Lock rate [^") + Num(d.lockedBaud, 6) + "^] Top DL CPS [^" +
            Num(d.topDownloadCps, 4) + "^] Lasttime [^" + FieldText(d.lastCallTime) +
            "^] Birthdate  [^" + FieldText(d.birthDate) + "^]";
      break;
    case 5:
      s = first ? " Alt: [^C^]hat    Send [^G^]arbage    [^H^]ang Up    [^Q^]uit Door    Clean "
                  "[^S^]creen"
                : "      [^T^]ype File    [^Z^]end File  [^J^]ump 2 Dos [^L^]ockout";
      break;
    case 6:
      s = first ? " Shift: [^\x18^] Inc Time 1 Min    [^\x1A^] Inc Time 5 Min    To Inc Acx 5 "
                  "[^Page Up^]"
                : "        [^\x19^] Dec Time 1 Min    [^\x1B^] Dec Time 5 Min    To Dec Acx 5 "
                  "[^Page Down^]";
      break;
    case 7:
      s = first
              ? " Shift: [^Insert^] Toggle Vip  User    [^Home^] Will Send Bell To Wpke User Up ;)"
              : "        [^Delete^] Toggle Kill User    [^End^]  Toggle 25/43/50 Screen Lines Mode";
      break;
    case 8:
      s = first ? " [^F1^]..[^F4^] Information  [^F5^] Help: Alt Keys  [^F6^] Help: "
                  "Arrow/PgUp/PgDn Keys"
                : " [^F7^] Help: Ins/Home/Del/End Keys  [^F9^] About Door  [^F10^] Removes The Bar";
      break;
    case 9:
      s = first ? session.statusBanner : CountedString(aboutLine);
      break;
    default:
      break;
  }
  return s;
}

void ShowStatusPage(uint8_t page) {
  if (page == 10) {
    HideStatusBar();
    return;
  }
  if (page < 1 || page > 9) return;
  DrawStatusBar(StatusPageLine(page, 1), StatusPageLine(page, 2));
  // Page 10 leaves this value alone, so it can name a page that is no longer on the screen; test
  // barShown with it. The marks come last because writing the lines wipes them.
  bar.currentPage = page;
  DrawMarks(page);
}

void WriteBarLine(const CountedString& text) {
  uint8_t column = CursorColumn();
  for (int i = 0; i < text.len; ++i) {
    uint8_t c = text[i];
    if (c == kHighlightToggle) {
      rt::TextColor(bar.barHighlightOn ? bar.barTextColour : bar.barHighlightColour);
      bar.barHighlightOn = !bar.barHighlightOn;
    } else if (column <= barColumns) {
      // Past column 80 the console would wrap into the row below: the rest is cut.
      rt::CrtWriteChar(c);
      ++column;
    }
  }
  // A full row left the cursor on the next one, which is not this line's to clear.
  if (column <= barColumns) rt::ClrEol();
}

void DrawStatusBar(const CountedString& line1, const CountedString& line2) {
  SaveCursorAndAttr();
  HideCursor();
  SetBarColours(bar.barTextColour, bar.barBackground);
  BiosGotoXY(1, 1);
  WriteBarLine(line1);
  BiosGotoXY(1, 2);
  WriteBarLine(line2);
  // The saved row counts from the window's top. When that top moves from row 1 to row 3, row 10
  // must become 8 to stay on the same screen row; rows 1 and 2 become -1 and 0, which
  // RestoreCursorAndAttr raises to 1.
  int row = bar.savedRow;
  if (!bar.barShown) {
    bar.barShown = true;
    SetConsoleWindow();
    row -= 2;
  }
  RestoreCursorAndAttr(row);
}

void DrawBarText(uint8_t colour, uint8_t background, uint8_t column, uint8_t row,
                 const CountedString& text) {
  if (row < 1 || row > 2 || column < 1 || column > barColumns) return;
  // Monochrome folds the colours into normal and bright, with blinking kept: on background 15 the
  // VIP mark's 138 becomes 143 and the highlight's 4 becomes 7, both on background 0.
  if (session.monochrome) {
    if (background == 7) {
      colour = colour <= 128 ? 0 : 128;
    } else {
      if (colour <= 6)
        colour = 7;
      else if (colour >= 8 && colour <= 14)
        colour = 15;
      else if (colour >= 128 && colour <= 134)
        colour = 135;
      else if (colour >= 136 && colour <= 142)
        colour = 143;
      background = 0;
    }
  }
  SaveCursorAndAttr();
  HideCursor();
  SetBarColours(colour, background);
  BiosGotoXY(column, row);
  CountedString cut = text;
  // Text that starts at column 78 keeps at most 80 - 78 + 1 = 3 characters, so it cannot run into
  // the next row.
  if (cut.len > barColumns - column + 1) cut.SetLength(uint8_t(barColumns - column + 1));
  rt::CrtWrite(cut);
  RestoreCursorAndAttr(bar.savedRow);
}

void HideStatusBar() {
  if (!bar.barShown) return;
  SaveCursorAndAttr();
  HideCursor();
  // The flag changes before the window is set, and the window must take in rows 1 and 2 before
  // ClrEol can blank them. No bar colour is set here, so they are cleared in the door's own.
  bar.barShown = false;
  SetConsoleWindow();
  BiosGotoXY(1, 1);
  rt::ClrEol();
  BiosGotoXY(1, 2);
  rt::ClrEol();
  RestoreCursorAndAttr(bar.savedRow + 2);
}

void ToggleScreenLines() {
  // Asks the video BIOS for its EGA information. Without an EGA, CX keeps the value put in here,
  // and the 25-line mode is chosen below.
  pc::Registers r;
  r.ah = 0x12;
  r.bl = 0x10;
  r.cx = uint16_t(kEgaInfoUnanswered);
  pc::Intr(0x10, r);
  bool canShowMore = r.cx != uint16_t(kEgaInfoUnanswered);
  uint8_t attr = rt::TextAttr;
  if (canShowMore && !bar.manyLinesMode) {
    rt::TextMode(rt::CO80 + rt::Font8x8);
    bar.manyLinesMode = true;
  } else {
    rt::TextMode(session.monochrome ? rt::Mono : rt::CO80);
    bar.manyLinesMode = false;
  }
  rt::TextAttr = attr;
  // The mode change clears the screen and resets the window. DrawStatusBar sets the window only
  // when the bar was hidden, so it has to be done here before the bar is redrawn.
  SetConsoleWindow();
  if (bar.barShown) ShowStatusPage(bar.currentPage);
}

}  // namespace velkan
