// Screens written out as text: the local screen (the virtual PC's video memory) and a
// caller's terminal go through the same renderer, for the screen dump, the last
// picture left on the user's terminal, plain lines on standard output and the tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// One cell: the glyph shown and its colours in the PC's attribute layout.
struct ScreenCell {
  char32_t glyph = U' ';
  uint8_t attr = 0x07;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual int Rows() const = 0;
  virtual int Cols() const = 0;
  virtual ScreenCell Cell(int row, int col) const = 0;
};

// The local screen in the video mode it is in now.
const ScreenSource& VideoScreen();

// Appends a glyph in the encoding the text is for.
using GlyphWriter = void (*)(char32_t glyph, std::string& out);
void WriteUtf8Glyph(char32_t glyph, std::string& out);
// The PC's own byte for the glyph ("?" for none), as the kit's texts hold them.
void WriteCp437Glyph(char32_t glyph, std::string& out);

enum class ScreenForm {
  kDump,      // every row of every column, a line "--", then per row the attributes in hex
  kLines,     // each row with its trailing blanks cut
  kColoured,  // as kLines, with SGR colours; blanks with a background colour are kept
};

struct ScreenTextOptions {
  ScreenForm form = ScreenForm::kLines;
  bool dropBlankRowsAtEnd = true;  // kLines and kColoured
  bool trimRowEnds = true;
  GlyphWriter glyphs = WriteUtf8Glyph;
};

std::string ScreenText(const ScreenSource& screen, const ScreenTextOptions& options = {});
// One row, every column.
std::string ScreenRowText(const ScreenSource& screen, int row, GlyphWriter glyphs = WriteUtf8Glyph);

// A screen read back from its dump (ScreenForm::kDump, as VPC_SCREEN_DUMP and the test
// caller write it), to be searched or rendered again.
class DumpedScreen : public ScreenSource {
 public:
  // False when the text is not a dump: no "--" line, or attribute rows that do not
  // match the text rows.
  bool Parse(const std::string& dump);
  int Rows() const override { return int(cells_.size()); }
  int Cols() const override { return cells_.empty() ? 0 : int(cells_[0].size()); }
  ScreenCell Cell(int row, int col) const override;
  // Where a UTF-8 text first shows on one row; false when it does not.
  bool Find(const std::string& utf8, int& row, int& col) const;
  bool Has(const std::string& utf8) const;
  // The attribute of the cell where the text starts, -1 when it is not shown.
  int AttrAt(const std::string& utf8) const;

 private:
  std::vector<std::vector<ScreenCell>> cells_;
};

}  // namespace host
