/*
 * Emulates a text-mode display adapter: VideoBios answers INT 10h, and the helpers work on screen
 * state kept in emulated memory. Mode, size, page and cursor live in the BIOS data area and cells
 * in video memory, so direct writes by a program take effect at the next call. Only the adapter
 * kind and the change-detection state are held outside. InstallVideo has to run first, because it
 * fills the data area the other functions read.
 */
#include "pc/video.h"

#include <vector>

#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/speaker.h"

namespace pc {

namespace {

constexpr uint32_t kColourBase = 0xB8000;
constexpr uint32_t kMonoBase = 0xB0000;
constexpr uint32_t kColourSize = 0x8000;
constexpr uint32_t kMonoSize = 0x1000;
constexpr uint16_t kDefaultCursorType = 0x0607;
constexpr uint16_t kBlankCell = 0x0720;
constexpr uint8_t kModeBw80 = 0x02;
constexpr uint8_t kModeCo80 = 0x03;
constexpr uint8_t kModeMono = 0x07;
constexpr uint8_t kModeNoClear = 0x80;
constexpr uint8_t kEgaInfo256k = 0x60;
constexpr uint8_t kEgaSwitchesColour = 0x09;
constexpr uint8_t kEgaSwitchesMono = 0x0B;
constexpr uint16_t kEquipmentVideoMask = 0x0030;
constexpr uint16_t kEquipmentColour80 = 0x0020;
constexpr uint16_t kEquipmentMono = 0x0030;

VideoKind kind = VideoKind::Vga;
uint32_t changeCount = 0;
std::vector<uint8_t> lastSnapshot;
std::vector<uint8_t> snapshot;

uint32_t Bda(uint16_t ofs) {
  return (uint32_t(bda::kSeg) << 4) + ofs;
}
uint8_t BdaB(uint16_t ofs) {
  return *Mem(Bda(ofs));
}
void SetBdaB(uint16_t ofs, uint8_t v) {
  *Mem(Bda(ofs)) = v;
}
uint16_t BdaW(uint16_t ofs) {
  return RawW(Bda(ofs));
}
void SetBdaW(uint16_t ofs, uint16_t v) {
  SetRawW(Bda(ofs), v);
}

// The data area holds the row count minus one: 24 means 25 rows, and a stored 0 falls back to 25.
int Rows() {
  int r = BdaB(bda::kRows) + 1;
  return r < 2 ? 25 : r;
}
// Programs can overwrite this word; the fallback to 80 also keeps WriteRepeated from dividing by
// zero.
int Cols() {
  int c = BdaW(bda::kColumns);
  return c < 1 || c > 132 ? 80 : c;
}
uint32_t BaseLinear() {
  return BdaB(bda::kVideoMode) == kModeMono ? kMonoBase : kColourBase;
}
uint32_t MemorySize() {
  return BdaB(bda::kVideoMode) == kModeMono ? kMonoSize : kColourSize;
}
uint32_t PageSize() {
  return BdaW(bda::kPageSize) ? BdaW(bda::kPageSize) : 0x1000;
}

// The cell's linear address, or 0 when that page does not fit in video memory.
uint32_t CellAddr(uint8_t page, int row, int col) {
  // With 80 columns and 1000h-byte pages, page 1, row 2, column 3 gives 1000h + (2 * 80 + 3) * 2 =
  // 1146h, so B9146h in colour. Mono memory ends at 1000h, so the same cell yields 0 there.
  uint32_t ofs = page * PageSize() + uint32_t(row * Cols() + col) * 2;
  if (ofs + 2 > MemorySize()) return 0;
  return BaseLinear() + ofs;
}

void PutCell(uint8_t page, int row, int col, uint8_t ch, int attr) {
  uint32_t a = CellAddr(page, row, col);
  if (!a) return;
  *Mem(a) = ch;
  if (attr >= 0) *Mem(a + 1) = uint8_t(attr);
}

// Row in the high byte, column in the low. The mask keeps the index within eight pages, so page 9
// shares page 1's cursor.
uint16_t CursorWord(uint8_t page) {
  return BdaW(uint16_t(bda::kCursorPos + 2 * (page & 7)));
}
void SetCursor(uint8_t page, int row, int col) {
  SetBdaW(uint16_t(bda::kCursorPos + 2 * (page & 7)), uint16_t((row << 8) | col));
}

int FullHeightRows() {
  return 25;
}
int EightByEightRows() {
  return kind == VideoKind::Ega ? 43 : 50;
}
uint8_t NormalCharHeight() {
  return kind == VideoKind::Vga ? 16 : 14;
}

void SetRows(int rows, uint8_t charHeight) {
  SetBdaB(bda::kRows, uint8_t(rows - 1));
  SetBdaW(bda::kCharHeight, charHeight);
  // Cols() is read here, so a mode change must store the column count first. Twenty-five rows get
  // a fixed 1000h page; 50 rows of 80 take 8000 bytes (1F40h), rounded up to a multiple of 100h,
  // giving 2000h.
  uint32_t bytes = uint32_t(rows * Cols() * 2);
  SetBdaW(bda::kPageSize, uint16_t(rows == 25 ? 0x1000 : (bytes + 0xFF) & ~0xFFu));
}

void ClearPage0() {
  for (int i = 0; i < Rows() * Cols(); ++i) SetRawW(BaseLinear() + uint32_t(i) * 2, kBlankCell);
}

bool ModeSupported(uint8_t mode) {
  switch (kind) {
    case VideoKind::Vga:
      return mode == kModeBw80 || mode == kModeCo80 || mode == kModeMono;
    case VideoKind::Ega:
      return mode == kModeBw80 || mode == kModeCo80;
    case VideoKind::Mono:
      return mode == kModeMono;
  }
  return false;
}

// Bit 7 of the request means "keep the contents" and is stripped before the mode is stored: 83h
// selects mode 03h without clearing. Mode and columns are stored before SetRows and ClearPage0,
// which read them back for sizes and addresses.
void SetMode(uint8_t request) {
  uint8_t mode = request & 0x7F;
  if (!ModeSupported(mode)) return;  // the adapter cannot show it: nothing changes
  bool mono = mode == kModeMono;
  SetBdaB(bda::kVideoMode, mode);
  SetBdaW(bda::kColumns, 80);
  SetBdaW(bda::kPageStart, 0);
  for (uint8_t p = 0; p < 8; ++p) SetCursor(p, 0, 0);
  SetBdaW(bda::kCursorType, kDefaultCursorType);
  SetBdaB(bda::kActivePage, 0);
  SetBdaW(bda::kCrtcBase, mono ? 0x3B4 : 0x3D4);
  SetBdaB(bda::kModeControl, mode == kModeBw80 ? 0x2D : 0x29);
  SetRows(FullHeightRows(), NormalCharHeight());
  if (kind != VideoKind::Mono) {
    uint8_t info = kEgaInfo256k | (mono ? 0x02 : 0x00);
    if (request & kModeNoClear) info |= 0x80;
    SetBdaB(bda::kEgaInfo, info);
    SetBdaB(bda::kEgaSwitches, mono ? kEgaSwitchesMono : kEgaSwitchesColour);
  }
  uint16_t eq = BdaW(bda::kEquipment);
  SetBdaW(bda::kEquipment,
          uint16_t((eq & ~kEquipmentVideoMask) | (mono ? kEquipmentMono : kEquipmentColour80)));
  if (!(request & kModeNoClear)) ClearPage0();
}

// Only the low four bits choose the font, so 11h acts like 01h. Row count, cell height and page
// size change; the cells stay as they are.
void LoadFont(uint8_t which) {
  if (kind == VideoKind::Mono || BdaB(bda::kVideoMode) == kModeMono) return;
  switch (which & 0x0F) {
    case 0x01:
    case 0x04:
      SetRows(FullHeightRows(), NormalCharHeight());
      break;
    case 0x02:
      SetRows(EightByEightRows(), 8);
      break;
    default:
      return;
  }
  SetBdaW(bda::kCursorType, kDefaultCursorType);
}

// Scrolls the window (r1,c1)-(r2,c2) of page 0 by n rows; n = 0 clears it.
void Scroll(bool up, int n, uint8_t attr, int r1, int c1, int r2, int c2) {
  if (r2 >= Rows()) r2 = Rows() - 1;
  if (c2 >= Cols()) c2 = Cols() - 1;
  if (r1 > r2 || c1 > c2) return;
  int height = r2 - r1 + 1;
  // Zero, or more than the window's height, becomes the full height; every source row then lies
  // outside the window, so all of it is blanked.
  if (n <= 0 || n > height) n = height;
  uint8_t page = BdaB(bda::kActivePage);
  // Going up starts at the top row and going down at the bottom, so each row is read before it is
  // overwritten. Scrolling rows 0 to 4 up by 2 copies 2, 3, 4 to 0, 1, 2 and fills 3 and 4 with
  // attr.
  for (int i = 0; i < height; ++i) {
    int dst = up ? r1 + i : r2 - i;
    int src = up ? dst + n : dst - n;
    bool fromInside = up ? src <= r2 : src >= r1;
    for (int c = c1; c <= c2; ++c) {
      uint32_t d = CellAddr(page, dst, c);
      if (!d) continue;
      if (fromInside) {
        uint32_t s = CellAddr(page, src, c);
        SetRawW(d, s ? RawW(s) : kBlankCell);
      } else {
        SetRawW(d, uint16_t((attr << 8) | ' '));
      }
    }
  }
}

// Bell leaves the cursor alone, backspace stops at column 0 and erases nothing, and line feed
// keeps the column. A character in the last column wraps at once: at row 24, column 79 of an 80 by
// 25 screen it is written, the screen scrolls, and the cursor ends at row 24, column 0.
void Teletype(uint8_t ch, uint8_t page) {
  uint16_t pos = CursorWord(page);
  int row = pos >> 8, col = pos & 0xFF;
  int last = Rows() - 1;
  bool newLine = false;
  switch (ch) {
    case 0x07:
      Beep();
      return;
    case 0x08:
      if (col > 0) --col;
      break;
    case 0x0D:
      col = 0;
      break;
    case 0x0A:
      newLine = true;
      break;
    default:
      PutCell(page, row, col, ch, -1);
      if (++col >= Cols()) {
        col = 0;
        newLine = true;
      }
  }
  if (newLine) {
    if (row >= last) {
      // The new row takes the attribute of the cell the cursor is on, as the BIOS does.
      uint32_t a = CellAddr(page, row, col);
      uint8_t attr = a ? *Mem(a + 1) : 0x07;
      Scroll(true, 1, attr, 0, 0, last, Cols() - 1);
      row = last;
    } else {
      ++row;
    }
  }
  SetCursor(page, row, col);
}

void WriteRepeated(uint8_t page, uint8_t ch, int attr, uint16_t count) {
  uint16_t pos = CursorWord(page);
  // A running cell number lets the text wrap across rows, stopping at the screen's end without
  // scrolling. From row 24, column 70 of 80 by 25 that is cell 1990 of 2000, so at most 10 cells
  // are written. The cursor does not move.
  int cell = (pos >> 8) * Cols() + (pos & 0xFF);
  int end = Rows() * Cols();
  for (uint16_t i = 0; i < count && cell < end; ++i, ++cell)
    PutCell(page, cell / Cols(), cell % Cols(), ch, attr);
}

void VideoBios(Registers& r) {
  switch (r.ah) {
    case 0x00:
      SetMode(r.al);
      break;
    case 0x01:
      SetBdaW(bda::kCursorType, r.cx);
      break;
    case 0x02:
      SetCursor(r.bh, r.dh, r.dl);
      break;
    case 0x03: {
      uint16_t pos = CursorWord(r.bh);
      r.dh = uint8_t(pos >> 8);
      r.dl = uint8_t(pos);
      r.cx = BdaW(bda::kCursorType);
      break;
    }
    case 0x05:
      if (r.al == 0) SetBdaB(bda::kActivePage, 0);  // one displayed page
      break;
    case 0x06:
    case 0x07:
      Scroll(r.ah == 0x06, r.al, r.bh, r.ch, r.cl, r.dh, r.dl);
      break;
    case 0x08: {
      uint16_t pos = CursorWord(r.bh);
      uint32_t a = CellAddr(r.bh, pos >> 8, pos & 0xFF);
      r.al = a ? *Mem(a) : ' ';
      r.ah = a ? *Mem(a + 1) : 0x07;
      break;
    }
    case 0x09:
      WriteRepeated(r.bh, r.al, r.bl, r.cx);
      break;
    case 0x0A:
      WriteRepeated(r.bh, r.al, -1, r.cx);
      break;
    case 0x0E:
      Teletype(r.al, BdaB(bda::kActivePage));
      break;
    case 0x0F:
      r.al = BdaB(bda::kVideoMode);
      r.ah = uint8_t(Cols());
      r.bh = BdaB(bda::kActivePage);
      break;
    case 0x11:
      if (r.al == 0x30) {
        r.cx = BdaW(bda::kCharHeight);
        r.dl = BdaB(bda::kRows);
      } else {
        LoadFont(r.al);
      }
      break;
    case 0x12:
      // On a monochrome adapter BL stays 10h, which tells a program that no EGA or VGA is present.
      if (r.bl == 0x10 && kind != VideoKind::Mono) {
        bool mono = BdaB(bda::kVideoMode) == kModeMono;
        r.bh = mono ? 1 : 0;
        r.bl = 0x03;
        r.ch = 0;
        r.cl = BdaB(bda::kEgaSwitches) & 0x0F;
      }
      break;
    case 0x1A:
      // AL comes back as 1Ah only on a VGA; the other adapters leave it 0, which is how programs
      // tell them apart.
      if (r.al == 0x00 && kind == VideoKind::Vga) {
        r.al = 0x1A;
        r.bl = BdaB(bda::kVideoMode) == kModeMono ? 0x07 : 0x08;
        r.bh = 0;
      }
      break;
    default:
      break;
  }
}

}  // namespace

bool ParseVideoKind(const char* text, VideoKind& out) {
  if (!text) return false;
  std::string t;
  for (const char* p = text; *p; ++p) t += char(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
  if (t == "vga")
    out = VideoKind::Vga;
  else if (t == "ega")
    out = VideoKind::Ega;
  else if (t == "mono")
    out = VideoKind::Mono;
  else
    return false;
  return true;
}

// The kind must be set before SetMode, which checks the mode against it. The EGA bytes are zeroed
// here because SetMode skips them on a monochrome adapter. Emptying the last snapshot makes the
// next VideoChangeCount report a change.
void InstallVideo(VideoKind k) {
  kind = k;
  lastSnapshot.clear();
  SetVector(0x10, RomRoutine(VideoBios));
  SetBdaB(bda::kEgaInfo, 0);
  SetBdaB(bda::kEgaSwitches, 0);
  SetMode(kind == VideoKind::Mono ? kModeMono : kModeCo80);
}

VideoKind InstalledVideoKind() {
  return kind;
}

uint8_t VideoMode() {
  return BdaB(bda::kVideoMode);
}
int VideoRows() {
  return Rows();
}
int VideoCols() {
  return Cols();
}
FarPtr VideoBase() {
  return FarPtr(uint16_t(BaseLinear() >> 4), 0);
}

VideoCursor GetVideoCursor() {
  VideoCursor c;
  uint16_t pos = CursorWord(0);
  c.row = uint8_t(pos >> 8);
  c.col = uint8_t(pos);
  uint16_t type = BdaW(bda::kCursorType);
  c.startLine = uint8_t(type >> 8);
  c.endLine = uint8_t(type);
  c.hidden = CursorTypeHidden(c.startLine);
  return c;
}

// Flattens mode, rows, page 0's cursor position, the cursor type and the cells into one byte
// string, 6 + 4000 bytes at 80 by 25, and compares it with the previous one.
uint32_t VideoChangeCount() {
  snapshot.clear();
  snapshot.push_back(BdaB(bda::kVideoMode));
  snapshot.push_back(BdaB(bda::kRows));
  for (uint16_t o : {bda::kCursorPos, bda::kCursorType}) {
    snapshot.push_back(BdaB(o));
    snapshot.push_back(BdaB(uint16_t(o + 1)));
  }
  const uint8_t* cells = Mem(BaseLinear());
  snapshot.insert(snapshot.end(), cells, cells + Rows() * Cols() * 2);
  if (snapshot != lastSnapshot) {
    ++changeCount;
    lastSnapshot.swap(snapshot);
  }
  return changeCount;
}

uint8_t VideoChar(int row, int col) {
  if (row < 0 || col < 0 || row >= Rows() || col >= Cols()) return ' ';
  return *Mem(CellAddr(0, row, col));
}

uint8_t VideoAttr(int row, int col) {
  if (row < 0 || col < 0 || row >= Rows() || col >= Cols()) return 0x07;
  return *Mem(CellAddr(0, row, col) + 1);
}

std::string VideoRowText(int row) {
  std::string s;
  for (int c = 0; c < Cols(); ++c) s += char(VideoChar(row, c));
  return s;
}

}  // namespace pc
