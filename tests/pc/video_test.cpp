/*
 * Checks the video BIOS by calling INT 10h and comparing text memory, the BIOS data area and the
 * pc:: query functions. Each test starts on a fresh VGA in 80-column colour text; the
 * parameterized ones then install the adapter of their case over it. Cells are words with the
 * character in the low byte and the attribute in the high byte, so a cell lies at row * 160 +
 * column * 2. Some tests write cells straight into memory, which the BIOS calls and the queries
 * have to see as well.
 */
#include "pc/video.h"

#include <gtest/gtest.h>

#include "host/host_clock.h"
#include "host/screen_dump.h"
#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/speaker.h"
#include "tests/support/case_names.h"

namespace {

using pc::Registers;

// The returned registers are those after the interrupt, so a caller can read results from them; AH
// in the first argument selects the function.
Registers Int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  Registers r;
  r.ax = ax;
  r.bx = bx;
  r.cx = cx;
  r.dx = dx;
  pc::Intr(0x10, r);
  return r;
}

void Teletype(const char* s) {
  // The cast to uint8_t keeps a character above 7Fh from sign-extending into AH and changing the
  // function number.
  for (; *s; ++s) Int10(uint16_t(0x0E00 | uint8_t(*s)));
}

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallSpeaker();
    pc::InstallVideo(pc::VideoKind::Vga);
  }
  static uint8_t Bda(uint16_t ofs) { return pc::PeekB(pc::bda::kSeg, ofs); }
};

TEST_F(VideoTest, StartsInColourTextWithTheBdaFilledIn) {
  EXPECT_EQ(Bda(pc::bda::kVideoMode), 3);
  EXPECT_EQ(pc::PeekW(pc::bda::kSeg, pc::bda::kColumns), 80);
  // The data area holds the number of the last row, one less than the row count.
  EXPECT_EQ(Bda(pc::bda::kRows), 24);
  EXPECT_EQ(pc::PeekW(pc::bda::kSeg, pc::bda::kCharHeight), 16);
  EXPECT_EQ(pc::PeekW(pc::bda::kSeg, pc::bda::kCursorType), 0x0607);
  EXPECT_EQ(pc::VideoBase(), pc::FarPtr(0xB800, 0));
  // 0720h is a blank in light grey on black, the state of a cleared cell.
  EXPECT_EQ(pc::PeekW(0xB800, 0), 0x0720);
  // Function 0Fh returns the mode in AL, the columns in AH and the active page in BH.
  Registers r = Int10(0x0F00);
  EXPECT_EQ(r.al, 3);
  EXPECT_EQ(r.ah, 80);
  EXPECT_EQ(r.bh, 0);
}

struct ModeCase {
  pc::VideoKind kind;
  uint8_t request;
  uint8_t expectMode;
  uint16_t expectSeg;
};
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << (c.kind == pc::VideoKind::Vga   ? "VGA"
          : c.kind == pc::VideoKind::Ega ? "EGA"
                                         : "mono")
      << ", mode " << int(c.request);
}

class VideoModeTest : public VideoTest, public ::testing::WithParamInterface<ModeCase> {};

// An adapter that lacks the requested mode falls back to its own text mode: EGA asked for 07h ends
// in mode 3 at B800h, and mono asked for 03h ends in mode 7 at B000h.
TEST_P(VideoModeTest, SetModeFollowsWhatTheAdapterCanShow) {
  const ModeCase& c = GetParam();
  pc::InstallVideo(c.kind);
  pc::PokeW(pc::VideoBase().seg, 0, 0x1E41);
  Int10(c.request);
  EXPECT_EQ(pc::VideoMode(), c.expectMode);
  EXPECT_EQ(pc::VideoBase().seg, c.expectSeg);
  EXPECT_EQ(pc::VideoRows(), 25);
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoModeTest,
                         ::testing::Values(ModeCase{pc::VideoKind::Vga, 0x07, 7, 0xB000},
                                           ModeCase{pc::VideoKind::Vga, 0x02, 2, 0xB800},
                                           ModeCase{pc::VideoKind::Ega, 0x07, 3, 0xB800},
                                           ModeCase{pc::VideoKind::Mono, 0x03, 7, 0xB000},
                                           ModeCase{pc::VideoKind::Mono, 0x07, 7, 0xB000}),
                         testsupport::PrintedName{});

// Mode 83h is mode 3 with bit 7 set, so the marked cell survives; plain 03h blanks it. The cursor
// was put at row 5, column 18, so row 0 at the end shows that setting a mode homes it.
TEST_F(VideoTest, SetModeClearsUnlessBitSevenAsksNotTo) {
  Int10(0x0200, 0, 0, 0x0512);
  pc::PokeW(0xB800, 0, 0x1E41);
  Int10(0x0083);
  EXPECT_EQ(pc::PeekW(0xB800, 0), 0x1E41);
  Int10(0x0003);
  EXPECT_EQ(pc::PeekW(0xB800, 0), 0x0720);
  EXPECT_EQ(pc::GetVideoCursor().row, 0);
}

TEST_F(VideoTest, CursorPositionAndTypeRoundTrip) {
  Int10(0x0200, 0, 0, 0x0A14);  // row 10, column 20
  Int10(0x0100, 0, 0x0007);
  Registers r = Int10(0x0300);
  EXPECT_EQ(r.dh, 10);
  EXPECT_EQ(r.dl, 20);
  EXPECT_EQ(r.cx, 0x0007);
  EXPECT_FALSE(pc::GetVideoCursor().hidden);
  // Bit 5 of CH turns the cursor off.
  Int10(0x0100, 0, 0x2000);
  EXPECT_TRUE(pc::GetVideoCursor().hidden);
}

// Column 1 of rows 0 to 4 holds 'a' to 'e'. Scrolling rows 1 to 3 up by one drops 'b', moves 'c'
// and 'd' up and leaves row 3 blank in the fill attribute, which comes from BH.
TEST_F(VideoTest, ScrollUpFillsWithTheGivenAttribute) {
  for (int row = 0; row < 5; ++row)
    pc::PokeW(0xB800, uint16_t(row * 160 + 2), uint16_t(0x0700 | ('a' + row)));
  // Window rows 1-3, columns 1-10, one row up, blue background.
  Int10(0x0601, 0x1F00, 0x0101, 0x030A);
  EXPECT_EQ(pc::VideoChar(1, 1), 'c');
  EXPECT_EQ(pc::VideoChar(2, 1), 'd');
  EXPECT_EQ(pc::VideoChar(3, 1), ' ');
  EXPECT_EQ(pc::VideoAttr(3, 1), 0x1F);
  EXPECT_EQ(pc::VideoChar(0, 1), 'a');  // outside the window
  EXPECT_EQ(pc::VideoChar(4, 1), 'e');
  // Down by one, and AL = 0 clears.
  Int10(0x0701, 0x2000, 0x0101, 0x030A);
  // Moving down again takes 'c' from row 1 back to row 2.
  EXPECT_EQ(pc::VideoChar(2, 1), 'c');
  // The corners 0000h and 184Fh span the screen, as 18h is row 24 and 4Fh is column 79.
  Int10(0x0600, 0x4000, 0x0000, 0x184F);
  EXPECT_EQ(pc::VideoChar(4, 1), ' ');
  EXPECT_EQ(pc::VideoAttr(24, 79), 0x40);
}

// Four copies from column 78 fill columns 78 and 79 of row 0 and columns 0 and 1 of row 1, while
// the cursor stays at column 78.
TEST_F(VideoTest, WriteCharAttrRepeatsWithoutMovingTheCursor) {
  Int10(0x0200, 0, 0, 0x004E);  // row 0, column 78
  Int10(0x0958, 0x004E, 4);     // 'X' attr 4Eh, four times: wraps onto row 1
  EXPECT_EQ(pc::VideoRowText(0).substr(78), "XX");
  EXPECT_EQ(pc::VideoRowText(1).substr(0, 3), "XX ");
  EXPECT_EQ(pc::VideoAttr(1, 1), 0x4E);
  EXPECT_EQ(pc::GetVideoCursor().col, 78);
  Int10(0x0A59, 0, 1);  // 'Y', the attribute stays
  EXPECT_EQ(pc::VideoChar(0, 78), 'Y');
  EXPECT_EQ(pc::VideoAttr(0, 78), 0x4E);
  // Function 08h reads the cell under the cursor: attribute 4Eh in AH, 'Y' (59h) in AL.
  Registers r = Int10(0x0800);
  EXPECT_EQ(r.ax, 0x4E59);
}

TEST_F(VideoTest, TeletypeHandlesControlsWrapsAndScrolls) {
  // Backspace steps onto 'b', which 'c' overwrites; the carriage return goes back to 'a', which
  // 'X' overwrites. Hence "Xc".
  Teletype("ab\bc\rX");
  EXPECT_EQ(pc::VideoRowText(0).substr(0, 3), "Xc ");
  pc::ClearSpeakerEvents();
  Teletype("\a");
  ASSERT_EQ(pc::SpeakerEvents().size(), 1u);
  EXPECT_EQ(pc::SpeakerEvents()[0].kind, pc::SpeakerEventKind::Bell);
  // Fill to the last column of the last row: the next character wraps and scrolls.
  Int10(0x0200, 0, 0, 0x184F);
  // Odd offsets are attributes. This marks the last cell with 1Eh, and the row scrolled in must
  // still come out as 07h.
  pc::PokeB(0xB800, 24 * 160 + 79 * 2 + 1, 0x1E);
  Teletype("Z");
  EXPECT_EQ(pc::VideoChar(23, 79), 'Z');
  EXPECT_EQ(pc::VideoChar(0, 0), ' ');  // row 0 scrolled away
  EXPECT_EQ(pc::GetVideoCursor().row, 24);
  EXPECT_EQ(pc::GetVideoCursor().col, 0);
  EXPECT_EQ(pc::VideoAttr(24, 0), 0x07);
  // LF on the last row scrolls with the attribute under the cursor.
  pc::PokeB(0xB800, 24 * 160 + 1, 0x1E);
  Teletype("\n");
  // Only column 0 was marked, so finding 1Eh at column 40 shows that the whole new row took it.
  EXPECT_EQ(pc::VideoAttr(24, 40), 0x1E);
}

struct FontCase {
  pc::VideoKind kind;
  int rows;
  // FFFFh here means the call left CX as the test had set it.
  uint16_t egaCx;  // CX after the EGA information request
};
void PrintTo(const FontCase& c, std::ostream* os) {
  *os << (c.kind == pc::VideoKind::Vga   ? "VGA"
          : c.kind == pc::VideoKind::Ega ? "EGA"
                                         : "mono")
      << " with " << c.rows << " rows";
}

class VideoFontTest : public VideoTest, public ::testing::WithParamInterface<FontCase> {};

// With 8-line characters, 400 scan lines give 50 rows on VGA and 350 give 43 on EGA. The mono
// adapter ignores the font call and keeps 25 rows of 14 lines. Function 1114h then has to bring
// each adapter to 25 rows.
TEST_P(VideoFontTest, EightByEightFontGivesMoreRows) {
  const FontCase& c = GetParam();
  pc::InstallVideo(c.kind);
  Registers ega = Int10(0x1200, 0x0010, 0xFFFF);
  EXPECT_EQ(ega.cx, c.egaCx);
  Int10(0x1112);
  EXPECT_EQ(pc::VideoRows(), c.rows);
  EXPECT_EQ(pc::PeekB(pc::bda::kSeg, pc::bda::kRows), c.rows - 1);
  EXPECT_EQ(pc::PeekW(pc::bda::kSeg, pc::bda::kCharHeight), c.rows > 25 ? 8 : 14);
  Int10(0x1114);
  EXPECT_EQ(pc::VideoRows(), 25);
}

INSTANTIATE_TEST_SUITE_P(Adapters, VideoFontTest,
                         ::testing::Values(FontCase{pc::VideoKind::Vga, 50, 0x0009},
                                           FontCase{pc::VideoKind::Ega, 43, 0x0009},
                                           FontCase{pc::VideoKind::Mono, 25, 0xFFFF}),
                         testsupport::PrintedName{});

// AL = 1Ah on return means the function exists, and BL = 08h is VGA with a colour display. On EGA,
// AL keeps the 00h it was called with.
TEST_F(VideoTest, DisplayCombinationOnlyOnVga) {
  Registers r = Int10(0x1A00);
  EXPECT_EQ(r.al, 0x1A);
  EXPECT_EQ(r.bl, 0x08);
  pc::InstallVideo(pc::VideoKind::Ega);
  EXPECT_EQ(Int10(0x1A00).al, 0x00);
}

// Reading the counter must not move it, while a direct write to text memory and a cursor move both
// must.
TEST_F(VideoTest, ChangeCounterMovesOnlyOnChange) {
  uint32_t a = pc::VideoChangeCount();
  EXPECT_EQ(pc::VideoChangeCount(), a);
  pc::PokeB(0xB800, 100, 'q');
  uint32_t b = pc::VideoChangeCount();
  EXPECT_NE(b, a);
  EXPECT_EQ(pc::VideoChangeCount(), b);
  Int10(0x0200, 0, 0, 0x0101);
  EXPECT_NE(pc::VideoChangeCount(), b);
}

TEST_F(VideoTest, ScreenDumpHasTextSeparatorAndAttributes) {
  pc::PokeW(0xB800, 0, 0x1FC9);  // CP437 box corner
  pc::PokeW(0xB800, 2, 0x8A41);
  std::string dump = host::ScreenDumpText();
  // The box corner is one cell but three bytes in UTF-8, so this row is 83 bytes long: 3 + 1 + 78
  // and the newline.
  std::string firstRow = "\u2554A" + std::string(78, ' ') + "\n";
  EXPECT_EQ(dump.substr(0, firstRow.size()), firstRow);
  size_t sep = dump.find("\n--\n");
  ASSERT_NE(sep, std::string::npos);
  // Skips the four characters of the separator, both newlines included.
  std::string attrs = dump.substr(sep + 4);
  EXPECT_EQ(attrs.substr(0, 6), "1F8A07");
  size_t lines = 0;
  for (char ch : attrs) lines += ch == '\n';
  EXPECT_EQ(lines, 25u);
  // Two hex digits for each of 80 cells.
  EXPECT_EQ(attrs.find('\n'), 160u);
}

}  // namespace
