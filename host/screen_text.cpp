/*
 * Turns a grid of cells into text and reads the dump form back. ScreenText works on any
 * ScreenSource, either the live video memory or a parsed dump, and passes each glyph through the
 * chosen GlyphWriter, so layout and encoding stay separate. DumpedScreen::Parse reverses Dump for
 * UTF-8 text, after which the search methods and the renderer can use its cells. The live source
 * keeps no copy: cells are read from video memory at the moment they are asked for.
 */
#include "host/screen_text.h"

#include "host/cp437.h"
#include "pc/video.h"

namespace host {

namespace {

class Video : public ScreenSource {
 public:
  int Rows() const override { return pc::VideoRows(); }
  int Cols() const override { return pc::VideoCols(); }
  ScreenCell Cell(int row, int col) const override {
    return ScreenCell{Cp437ToUnicode(pc::VideoChar(row, col)), pc::VideoAttr(row, col)};
  }
};
const Video video;

// The PC's colour numbers in ANSI order.
constexpr char kAnsiDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
constexpr char kHex[] = "0123456789ABCDEF";

bool BlankGlyph(char32_t g) {
  return g == U' ' || g == 0x00A0;
}

// Whether a cell shows nothing in the form: a blank glyph, and in colour no background.
bool ShowsNothing(const ScreenCell& cell, bool coloured) {
  // In colour a space with attribute 0x17 counts as content, because its blue background is
  // visible; with 0x07 it does not.
  return BlankGlyph(cell.glyph) && (!coloured || (cell.attr & 0x70) == 0);
}

// Each sequence starts with 0, so blink from the cell before cannot linger. Attribute 0x1E gives
// "0;93;44": bright yellow on blue.
void AppendSgr(uint8_t a, std::string& out) {
  out += "\x1b[0;";
  if (a & 0x80) out += "5;";
  out += (a & 8) ? '9' : '3';
  out += kAnsiDigit[a & 7];
  out += ";4";
  out += kAnsiDigit[(a >> 4) & 7];
  out += 'm';
}

std::string Dump(const ScreenSource& s, GlyphWriter glyphs) {
  std::string out;
  for (int r = 0; r < s.Rows(); ++r) {
    out += ScreenRowText(s, r, glyphs);
    out += '\n';
  }
  out += "--\n";
  for (int r = 0; r < s.Rows(); ++r) {
    for (int c = 0; c < s.Cols(); ++c) {
      uint8_t a = s.Cell(r, c).attr;
      out += kHex[a >> 4];
      out += kHex[a & 15];
    }
    out += '\n';
  }
  return out;
}

// The characters of a UTF-8 text; a malformed byte stands for itself.
std::u32string DecodeUtf8(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto b = uint8_t(text[i]);
    size_t len = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 1;
    // Keeps the payload bits of the lead byte: for E2 94 80 that is 2, and the two following bytes
    // bring it to 0x2500.
    char32_t c = len == 1 ? b : char32_t(b & (0x7F >> len));
    size_t j = 1;
    for (; j < len && i + j < text.size() && (uint8_t(text[i + j]) & 0xC0) == 0x80; ++j)
      c = (c << 6) | (uint8_t(text[i + j]) & 0x3F);
    // Cut short or badly continued: only the lead byte is consumed, and decoding resumes at the
    // very next byte.
    if (j < len) {
      c = b;
      j = 1;
    }
    out += c;
    i += j;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const ScreenSource& VideoScreen() {
  return video;
}

void WriteUtf8Glyph(char32_t glyph, std::string& out) {
  AppendUtf8(glyph, out);
}

void WriteCp437Glyph(char32_t glyph, std::string& out) {
  int c = Cp437OfUnicode(glyph);
  out += c < 0 ? '?' : char(c);
}

std::string ScreenRowText(const ScreenSource& s, int row, GlyphWriter glyphs) {
  std::string out;
  for (int c = 0; c < s.Cols(); ++c) glyphs(s.Cell(row, c).glyph, out);
  return out;
}

std::string ScreenText(const ScreenSource& s, const ScreenTextOptions& o) {
  if (o.form == ScreenForm::kDump) return Dump(s, o.glyphs);
  bool coloured = o.form == ScreenForm::kColoured;
  int rows = s.Rows(), cols = s.Cols();
  // One past the last visible cell of a row, so 0 means the whole row is blank.
  auto contentEnd = [&](int r) {
    int end = cols;
    while (end > 0 && ShowsNothing(s.Cell(r, end - 1), coloured)) --end;
    return end;
  };
  int lastRow = rows - 1;
  if (o.dropBlankRowsAtEnd)
    while (lastRow >= 0 && contentEnd(lastRow) == 0) --lastRow;
  std::string out;
  for (int r = 0; r <= lastRow; ++r) {
    int end = o.trimRowEnds ? contentEnd(r) : cols;
    // No attribute byte equals -1, so the first cell of every row writes its colours; after that
    // only a change does.
    int current = -1;
    for (int c = 0; c < end; ++c) {
      ScreenCell cell = s.Cell(r, c);
      if (coloured && cell.attr != current) {
        current = cell.attr;
        AppendSgr(cell.attr, out);
      }
      o.glyphs(cell.glyph, out);
    }
    // Colours are reset before the line break so a background does not spill into the next line.
    if (coloured) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

bool DumpedScreen::Parse(const std::string& dump) {
  // Emptied first and again on later failures, so a rejected dump leaves a screen of no rows.
  cells_.clear();
  std::vector<std::string> lines;
  for (size_t at = 0; at < dump.size();) {
    size_t nl = dump.find('\n', at);
    // A last line without its newline still counts.
    if (nl == std::string::npos) nl = dump.size();
    lines.push_back(dump.substr(at, nl - at));
    at = nl + 1;
  }
  size_t sep = 0;
  while (sep < lines.size() && lines[sep] != "--") ++sep;
  size_t rows = sep;
  // The separator must sit exactly in the middle: 25 rows make 51 lines, with "--" at index 25 and
  // 25 attribute lines after it.
  if (sep == lines.size() || lines.size() - sep - 1 != rows) return false;
  for (size_t r = 0; r < rows; ++r) {
    std::u32string glyphs = DecodeUtf8(lines[r]);
    const std::string& attrs = lines[sep + 1 + r];
    // Two digits per glyph, counted in decoded characters and not bytes: 80 glyphs need 160
    // digits.
    if (attrs.size() != glyphs.size() * 2) {
      cells_.clear();
      return false;
    }
    std::vector<ScreenCell> row(glyphs.size());
    for (size_t c = 0; c < glyphs.size(); ++c) {
      int hi = HexDigit(attrs[2 * c]), lo = HexDigit(attrs[2 * c + 1]);
      if (hi < 0 || lo < 0) {
        cells_.clear();
        return false;
      }
      row[c] = ScreenCell{glyphs[c], uint8_t(hi * 16 + lo)};
    }
    cells_.push_back(std::move(row));
  }
  return true;
}

ScreenCell DumpedScreen::Cell(int row, int col) const {
  // Parsed rows may differ in length while Cols() reports the first one's, so the column is
  // checked against its own row. Outside the screen a default blank is returned.
  if (row < 0 || row >= Rows() || col < 0 || col >= int(cells_[size_t(row)].size()))
    return ScreenCell{};
  return cells_[size_t(row)][size_t(col)];
}

bool DumpedScreen::Find(const std::string& utf8, int& row, int& col) const {
  std::u32string wanted = DecodeUtf8(utf8);
  for (int r = 0; r < Rows(); ++r) {
    std::u32string line;
    for (const ScreenCell& cell : cells_[size_t(r)]) line += cell.glyph;
    // Each cell adds one character, so the match position is also the column. Text that wraps onto
    // the next row is not found, and row and col stay untouched on failure.
    size_t at = line.find(wanted);
    if (at != std::u32string::npos) {
      row = r;
      col = int(at);
      return true;
    }
  }
  return false;
}

bool DumpedScreen::Has(const std::string& utf8) const {
  int r, c;
  return Find(utf8, r, c);
}

int DumpedScreen::AttrAt(const std::string& utf8) const {
  int r, c;
  if (!Find(utf8, r, c)) return -1;
  return Cell(r, c).attr;
}

}  // namespace host
