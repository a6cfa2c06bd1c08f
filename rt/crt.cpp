#include "rt/crt.h"

#include <cstring>

#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/memory.h"
#include "pc/run_time_calls.h"
#include "rt/exit.h"

namespace rt {

uint8_t TextAttr = 0x07;
bool DirectVideo = true;
uint16_t LastMode = CO80;
uint16_t WindMin = 0x0000;
uint16_t WindMax = 0x184F;

namespace {

uint8_t normAttr = 0x07;
uint8_t pendingScan = 0;
bool scanPending = false;

constexpr uint8_t kBel = 0x07, kBs = 0x08, kLf = 0x0A, kCr = 0x0D;

uint8_t MinX() {
  return uint8_t(WindMin);
}
uint8_t MinY() {
  return uint8_t(WindMin >> 8);
}
uint8_t MaxX() {
  return uint8_t(WindMax);
}
uint8_t MaxY() {
  return uint8_t(WindMax >> 8);
}

// The video fields of the BIOS data area change only through INT 10h, never by
// themselves, so reading them needs no service of the machine: these are read for
// every character written.
uint32_t BdaLinear(uint16_t ofs) {
  return pc::FarPtr(pc::bda::kSeg, ofs).Linear();
}

uint8_t ScreenCols() {
  uint16_t c = pc::RawW(BdaLinear(pc::bda::kColumns));
  return uint8_t(c < 1 || c > 132 ? 80 : c);
}
uint8_t ScreenRows() {
  uint8_t r = *pc::Mem(BdaLinear(pc::bda::kRows));
  return uint8_t(r < 1 ? 25 : r + 1);
}
uint16_t VideoSeg() {
  return *pc::Mem(BdaLinear(pc::bda::kVideoMode)) == Mono ? 0xB000 : 0xB800;
}

// Absolute cursor, 0-based, from the BIOS.
void GetCursor(uint8_t& x, uint8_t& y) {
  pc::Registers r;
  r.ah = 0x03;
  r.bh = 0;
  pc::Intr(0x10, r);
  x = r.dl;
  y = r.dh;
}

void SetCursor(uint8_t x, uint8_t y) {
  pc::Registers r;
  r.ah = 0x02;
  r.bh = 0;
  r.dl = x;
  r.dh = y;
  pc::Intr(0x10, r);
}

uint16_t CellOfs(uint8_t x, uint8_t y) {
  return uint16_t((y * ScreenCols() + x) * 2);
}

// True when the row's cells up to x lie in one run of the segment, not wrapping past
// its end, so a pointer can walk them.
bool InOneSegment(uint8_t x, uint8_t y) {
  return (y * ScreenCols() + x) * 2 + 1 <= 0xFFFF;
}

// Fills the rectangle with blanks in TextAttr.
void Blank(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
  if (DirectVideo) {
    uint16_t seg = VideoSeg();
    uint16_t cell = uint16_t((TextAttr << 8) | ' ');
    // A block move, as a program would do it with REP STOSW.
    for (uint8_t y = y1; y <= y2; ++y) {
      if (InOneSegment(x2, y)) {
        uint8_t* p = pc::Mem(pc::FarPtr(seg, CellOfs(x1, y)));
        for (int n = x2 - x1 + 1; n > 0; --n, p += 2) {
          p[0] = uint8_t(cell);
          p[1] = uint8_t(cell >> 8);
        }
      } else {
        for (uint8_t x = x1; x <= x2; ++x)
          pc::SetRawW(pc::FarPtr(seg, CellOfs(x, y)).Linear(), cell);
      }
    }
    pc::Service();
    return;
  }
  pc::Registers r;
  r.ax = 0x0600;
  r.bh = TextAttr;
  r.cl = x1;
  r.ch = y1;
  r.dl = x2;
  r.dh = y2;
  pc::Intr(0x10, r);
}

void ScrollWindowUp() {
  if (!DirectVideo) {
    pc::Registers r;
    r.ax = 0x0601;
    r.bh = TextAttr;
    r.cl = MinX();
    r.ch = MinY();
    r.dl = MaxX();
    r.dh = MaxY();
    pc::Intr(0x10, r);
    return;
  }
  uint16_t seg = VideoSeg();
  if (MinX() == 0 && MaxX() == ScreenCols() - 1 && InOneSegment(MaxX(), MaxY())) {
    // Rows as wide as the screen follow each other: one move for all of them.
    uint16_t rowBytes = uint16_t(ScreenCols() * 2);
    std::memmove(pc::Mem(pc::FarPtr(seg, CellOfs(0, MinY()))),
                 pc::Mem(pc::FarPtr(seg, CellOfs(0, uint8_t(MinY() + 1)))),
                 size_t(MaxY() - MinY()) * rowBytes);
    Blank(MinX(), MaxY(), MaxX(), MaxY());
    return;
  }
  uint16_t width = uint16_t((MaxX() - MinX() + 1) * 2);
  for (uint8_t y = MinY(); y < MaxY(); ++y)
    std::memmove(pc::Mem(pc::FarPtr(seg, CellOfs(MinX(), y))),
                 pc::Mem(pc::FarPtr(seg, CellOfs(MinX(), uint8_t(y + 1)))), width);
  Blank(MinX(), MaxY(), MaxX(), MaxY());
}

bool IsGlyph(uint8_t c) {
  return c != kCr && c != kLf && c != kBs && c != kBel;
}

void PutGlyph(uint8_t c, uint8_t x, uint8_t y) {
  if (DirectVideo) {
    pc::PokeW(VideoSeg(), CellOfs(x, y), uint16_t((TextAttr << 8) | c));
    return;
  }
  SetCursor(x, y);
  pc::Registers r;
  r.ah = 0x09;
  r.al = c;
  r.bh = 0;
  r.bl = TextAttr;
  r.cx = 1;
  pc::Intr(0x10, r);
}

void Bell() {
  pc::Registers r;
  r.ax = 0x0E00 | kBel;
  pc::Intr(0x10, r);
}

void ReadVideoState() {
  pc::Registers r;
  r.ah = 0x0F;
  pc::Intr(0x10, r);
  uint8_t rows = ScreenRows();
  LastMode = uint16_t(r.al & 0x7F);
  if (rows > 25 && LastMode != Mono) LastMode |= Font8x8;
  WindMin = 0;
  WindMax = uint16_t(((rows - 1) << 8) | (ScreenCols() - 1));
}

// The console's text-file driver.
uint16_t CrtOutput(TextRec& t) {
  CrtWriteRun(t.buffer, t.bufPos < sizeof t.buffer ? t.bufPos : int(sizeof t.buffer));
  t.bufPos = 0;
  return 0;
}

// A line from the keyboard with echo; Backspace edits, Enter ends, ^Z marks the end.
uint16_t CrtInput(TextRec& t) {
  uint16_t max = uint16_t(sizeof t.buffer - 2);
  uint16_t n = 0;
  for (;;) {
    uint8_t c = ReadKey();
    if (c == 0) {
      ReadKey();  // an extended key means nothing to a line
      continue;
    }
    if (c == kBs) {
      if (n > 0) {
        --n;
        CrtWriteChar(kBs);
        CrtWriteChar(' ');
        CrtWriteChar(kBs);
      }
    } else if (c == kCr) {
      t.buffer[n++] = kCr;
      t.buffer[n++] = kLf;
      CrtWriteChar(kCr);
      CrtWriteChar(kLf);
      break;
    } else if (c == 0x1A) {
      t.buffer[n++] = c;
      break;
    } else if (c >= ' ' && n < max) {
      t.buffer[n++] = c;
      CrtWriteChar(c);
    }
  }
  t.bufPos = 0;
  t.bufEnd = n;
  return 0;
}

uint16_t CrtNothing(TextRec&) {
  return 0;
}

uint16_t CrtOpen(TextRec& t) {
  if (t.mode == fmInput) {
    t.inOutFunc = CrtInput;
    t.flushFunc = CrtNothing;
  } else {
    t.mode = fmOutput;
    t.inOutFunc = CrtOutput;
    t.flushFunc = CrtOutput;
  }
  t.closeFunc = CrtNothing;
  return 0;
}

void ReportThroughCrt(const char* text) {
  CrtWriteRun(reinterpret_cast<const uint8_t*>(text), int(std::strlen(text)));
}

}  // namespace

void AssignCrt(TextRec& t) {
  t = TextRec{};
  t.handle = 0xFFFF;
  t.mode = fmClosed;
  t.bufSize = sizeof t.buffer;
  t.openFunc = CrtOpen;
  t.inOutFunc = CrtNothing;
  t.flushFunc = CrtNothing;
  t.closeFunc = CrtNothing;
}

void InitCrt() {
  ReadVideoState();
  pc::Registers r;
  r.ah = 0x08;
  r.bh = 0;
  pc::Intr(0x10, r);
  normAttr = r.ah;
  TextAttr = normAttr;
  scanPending = false;
  AssignCrt(Output);
  RewriteText(Output);
  SetReportWriter(ReportThroughCrt);
}

void Window(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
  if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > ScreenCols() || y2 > ScreenRows()) return;
  WindMin = uint16_t(((y1 - 1) << 8) | (x1 - 1));
  WindMax = uint16_t(((y2 - 1) << 8) | (x2 - 1));
  GotoXY(1, 1);
}

void ClrScr() {
  Blank(MinX(), MinY(), MaxX(), MaxY());
  SetCursor(MinX(), MinY());
}

void ClrEol() {
  uint8_t x, y;
  GetCursor(x, y);
  if (x <= MaxX()) Blank(x, y, MaxX(), y);
}

void GotoXY(uint8_t x, uint8_t y) {
  if (x < 1 || y < 1) return;
  unsigned ax = MinX() + x - 1u, ay = MinY() + y - 1u;
  if (ax > MaxX() || ay > MaxY()) return;
  SetCursor(uint8_t(ax), uint8_t(ay));
}

uint8_t WhereX() {
  uint8_t x, y;
  GetCursor(x, y);
  return uint8_t(x - MinX() + 1);
}

uint8_t WhereY() {
  uint8_t x, y;
  GetCursor(x, y);
  return uint8_t(y - MinY() + 1);
}

void TextMode(uint16_t mode) {
  pc::Registers r;
  r.ah = 0x00;
  r.al = uint8_t(mode);
  pc::Intr(0x10, r);
  if ((mode & Font8x8) && uint8_t(mode) != Mono) {
    r = pc::Registers{};
    r.ax = 0x1112;
    r.bl = 0;
    pc::Intr(0x10, r);
  }
  ReadVideoState();
}

void TextColor(uint8_t c) {
  TextAttr = uint8_t((TextAttr & 0x70) | (c & 0x0F) | (c > 0x0F ? 0x80 : 0));
}
void TextBackground(uint8_t c) {
  TextAttr = uint8_t((TextAttr & 0x8F) | ((c & 0x07) << 4));
}
void NormVideo() {
  TextAttr = normAttr;
}

void CrtWriteChar(uint8_t c) {
  uint8_t x, y;
  GetCursor(x, y);
  // A cursor the BIOS placed outside the window is written at where it is: the
  // status bar lives above the window and is drawn this way.
  switch (c) {
    case kCr:
      x = MinX();
      break;
    case kLf:
      ++y;
      break;
    case kBs:
      if (x > MinX()) --x;
      break;
    case kBel:
      Bell();
      return;
    default:
      PutGlyph(c, x, y);
      if (++x > MaxX()) {
        x = MinX();
        ++y;
      }
  }
  if (y > MaxY()) {
    ScrollWindowUp();
    y = MaxY();
  }
  SetCursor(x, y);
}

void CrtWriteRun(const uint8_t* text, int count) {
  if (count <= 0) return;
  uint8_t x, y;
  GetCursor(x, y);
  // Nothing inside a run changes the mode, the window or the attribute, so they are
  // read once for it.
  const uint8_t cols = ScreenCols(), minX = MinX(), maxX = MaxX(), maxY = MaxY();
  const uint16_t seg = VideoSeg();
  const uint8_t attr = TextAttr;
  const bool direct = DirectVideo;
  bool moved = false;
  for (int i = 0; i < count; ++i) {
    uint8_t c = text[i];
    switch (c) {
      case kCr:
        x = minX;
        break;
      case kLf:
        ++y;
        break;
      case kBs:
        if (x > minX) --x;
        break;
      case kBel:
        Bell();
        continue;
      default:
        if (direct) {
          // The glyphs that follow on this row, up to the window's edge, go into video
          // memory as one stretch of plain memory: the cursor call at the end is the
          // run's one service, after all of its cells.
          int n = 1;
          while (x + n <= maxX && i + n < count && IsGlyph(text[i + n])) ++n;
          uint32_t first = uint32_t(y * cols + x) * 2;
          if (first + 2u * unsigned(n) > 0x10000) n = 1;  // it would wrap in the segment
          uint8_t* cell = pc::Mem(pc::FarPtr(seg, uint16_t(first)));
          for (int k = 0; k < n; ++k, cell += 2) {
            cell[0] = text[i + k];
            cell[1] = attr;
          }
          i += n - 1;
          x = uint8_t(x + n - 1);
        } else {
          PutGlyph(c, x, y);
        }
        if (++x > maxX) {
          x = minX;
          ++y;
        }
    }
    moved = true;
    if (y > maxY) {
      ScrollWindowUp();
      y = maxY;
    }
  }
  if (moved) SetCursor(x, y);
}

void CrtWrite(const CountedString& s) {
  CrtWriteRun(s.data, s.len);
}

void Sound(uint16_t hz) {
  if (hz < 19) hz = 19;  // the divisor must fit in 16 bits
  uint16_t divisor = uint16_t(1193182u / hz);
  pc::PortOut(0x43, 0xB6);
  pc::PortOut(0x42, uint8_t(divisor));
  pc::PortOut(0x42, uint8_t(divisor >> 8));
  pc::PortOut(0x61, uint8_t(pc::PortIn(0x61) | 0x03));
}

void NoSound() {
  pc::PortOut(0x61, uint8_t(pc::PortIn(0x61) & ~0x03));
}

void Delay(uint16_t ms) {
  // Machine time, so a fast test clock shortens the wait; host time too, so a stopped
  // test clock cannot hang the program.
  int64_t want = int64_t(ms) * 1000;
  int64_t machineStart = pc::ClockMicros();
  pc::HostClock* host = pc::GetHostClock();
  int64_t hostStart = host ? host->MonotonicMicros() : 0;
  for (;;) {
    pc::Service();
    if (pc::ClockMicros() - machineStart >= want) break;
    if (!host || host->MonotonicMicros() - hostStart >= want) break;
  }
}

bool KeyPressed() {
  if (scanPending) return true;
  pc::Registers r;
  r.ah = 0x01;
  pc::Intr(0x16, r);
  return (r.flags & pc::kFlagZero) == 0;
}

uint8_t ReadKey() {
  if (scanPending) {
    scanPending = false;
    return pendingScan;
  }
  while (!KeyPressed()) pc::Idle();
  pc::Registers r;
  r.ah = 0x00;
  pc::Intr(0x16, r);
  if (r.al == 0 || (r.al == 0xE0 && r.ah != 0)) {
    pendingScan = r.ah;
    scanPending = true;
    return 0;
  }
  return r.al;
}

}  // namespace rt
