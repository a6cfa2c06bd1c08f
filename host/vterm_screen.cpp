/*
 * Keeps a 25 by 80 terminal in libvterm and turns its cells into characters and PC attributes.
 * Bytes enter through Feed, which hands libvterm UTF-8 in either input mode; the cell readers then
 * query libvterm afresh, so no second copy of the picture can go stale. Answers the terminal
 * produces while parsing collect in replies_ until TakeReplies fetches them. Row text, whole text
 * and dump are built on Cell through the screen text helpers.
 */
#include "host/vterm_screen.h"

#include <vterm.h>

#include "host/cp437.h"

namespace host {

namespace {

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white) to the
// PC's colour numbers.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The PC's 16 colours, for the rare true-colour or 256-colour pen.
constexpr uint8_t kPcRgb[16][3] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                   {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                   {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                   {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

// A pen colour as a PC colour number 0-15; fallback for the terminal's default.
uint8_t PcColour(const VTermScreen* screen, VTermColor c, uint8_t fallback) {
  // Tested first because a default colour also carries an ordinary index or RGB value, which would
  // otherwise be matched below.
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return fallback;
  if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) {
    uint8_t i = c.indexed.idx;
    // The low three bits pick the hue and bit 3 the brightness: index 9 gives kAnsiToPc[1] = 4,
    // then 4 | 8 = 12, light red.
    return uint8_t(kAnsiToPc[i & 7] | (i & 8));
  }
  vterm_screen_convert_color_to_rgb(screen, &c);
  int best = 0;
  // -1 means nothing measured yet, so entry 0 is taken; on a tie the lower colour number stays.
  long bestDist = -1;
  for (int i = 0; i < 16; ++i) {
    long dr = long(c.rgb.red) - kPcRgb[i][0], dg = long(c.rgb.green) - kPcRgb[i][1],
         db = long(c.rgb.blue) - kPcRgb[i][2];
    long d = dr * dr + dg * dg + db * db;
    if (bestDist < 0 || d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return uint8_t(best);
}

}  // namespace

VtermScreen::VtermScreen() {
  vt_ = vterm_new(kRows, kCols);
  vterm_set_utf8(vt_, 1);
  // libvterm keeps this pointer for its callback, so the object must stay at one address; copying
  // is deleted.
  vterm_output_set_callback(vt_, &VtermScreen::OnOutput, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
}

VtermScreen::~VtermScreen() {
  // Frees the screen layer too, so screen_ needs no release of its own.
  vterm_free(vt_);
}

void VtermScreen::OnOutput(const char* s, size_t len, void* user) {
  static_cast<VtermScreen*>(user)->replies_.append(s, len);
}

std::string VtermScreen::TakeReplies() {
  std::string r;
  // The swap leaves replies_ empty, so each answer is handed out once.
  r.swap(replies_);
  return r;
}

void VtermScreen::Feed(const uint8_t* data, size_t n) {
  if (utf8In_) {
    vterm_input_write(vt_, reinterpret_cast<const char*>(data), n);
    return;
  }
  std::string utf8;
  utf8.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (data[i] < 0x80)
      utf8.push_back(char(data[i]));  // ASCII and the control codes the terminal acts on
    else
      AppendUtf8(Cp437ToUnicode(data[i]), utf8);
  }
  vterm_input_write(vt_, utf8.data(), utf8.size());
}

void VtermScreen::Feed(const std::string& bytes) {
  Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string VtermScreen::CharAt(int row, int col) const {
  VTermScreenCell cell;
  // libvterm puts -1 in the cell to the right of a double-width character; it reads as a blank,
  // like an empty cell.
  if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell) || cell.chars[0] == 0 ||
      cell.chars[0] == uint32_t(-1))
    return " ";
  std::string out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
    AppendUtf8(char32_t(cell.chars[i]), out);
  return out;
}

// Reverse swaps the two colours; bold then brightens the foreground and blink sets
// bit 7, as an ANSI driver on the PC builds the attribute.
uint8_t VtermScreen::AttrAt(int row, int col) const {
  VTermScreenCell cell;
  if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell)) return 0x07;
  uint8_t fg = PcColour(screen_, cell.fg, 7);
  uint8_t bg = PcColour(screen_, cell.bg, 0);
  if (cell.attrs.reverse) std::swap(fg, bg);
  // The background loses its brightness bit, since bit 7 is blink: 12 becomes 4. Default colours
  // reversed and bold give 70h, then 78h.
  uint8_t a = uint8_t((fg & 0x0F) | ((bg & 0x07) << 4));
  if (cell.attrs.bold) a |= 0x08;
  if (cell.attrs.blink) a |= 0x80;
  return a;
}

int VtermScreen::CursorRow() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row;
}

int VtermScreen::CursorCol() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col;
}

ScreenCell VtermScreen::Cell(int row, int col) const {
  VTermScreenCell cell;
  ScreenCell out;
  // Only the first code point is kept; combining marks, which CharAt returns, are dropped.
  if (vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell) && cell.chars[0] != 0 &&
      cell.chars[0] != uint32_t(-1))
    out.glyph = char32_t(cell.chars[0]);
  out.attr = AttrAt(row, col);
  return out;
}

std::string VtermScreen::RowText(int row) const {
  return ScreenRowText(*this, row);
}

std::string VtermScreen::Text() const {
  ScreenTextOptions o;
  o.dropBlankRowsAtEnd = false;
  return ScreenText(*this, o);
}

bool VtermScreen::Contains(const std::string& utf8) const {
  if (utf8.empty()) return true;
  // Rows are searched one at a time, so text wrapped onto the next row is not found.
  for (int r = 0; r < kRows; ++r)
    if (RowText(r).find(utf8) != std::string::npos) return true;
  return false;
}

std::string VtermScreen::Dump() const {
  ScreenTextOptions o;
  o.form = ScreenForm::kDump;
  return ScreenText(*this, o);
}

}  // namespace host
