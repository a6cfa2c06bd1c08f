// A terminal screen rendered by libvterm from what a caller receives: the far end of
// the caller's line as a person would see it. The line carries CP437; it is shown as
// the PC would show it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/screen_text.h"

struct VTerm;
struct VTermScreen;

namespace host {

class VtermScreen : public ScreenSource {
 public:
  static constexpr int kRows = 25, kCols = 80;

  VtermScreen();
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  // Bytes off the line: control codes act as such, 80h-FFh are CP437 glyphs, or UTF-8
  // once the terminal is told so.
  void Feed(const uint8_t* data, size_t n);
  void TakeUtf8(bool on) { utf8In_ = on; }
  void Feed(const std::string& bytes);

  // The character at a cell as UTF-8 (a blank for an empty cell).
  std::string CharAt(int row, int col) const;
  // The cell's colours in the PC's layout: foreground 0-15, background 0-7 in bits 4-6,
  // blink in bit 7. The terminal's default colours are light grey on black.
  uint8_t AttrAt(int row, int col) const;
  int Rows() const override { return kRows; }
  int Cols() const override { return kCols; }
  ScreenCell Cell(int row, int col) const override;
  int CursorRow() const;
  int CursorCol() const;

  // One row as UTF-8, all 80 columns.
  std::string RowText(int row) const;
  // The rows with trailing blanks cut, one per line.
  std::string Text() const;
  bool Contains(const std::string& utf8) const;
  // The screen-dump format: 25 rows of 80 characters, "--", 25 rows of 160 hex digits.
  std::string Dump() const;

  // What the terminal answers on its own (cursor position reports and the like), to be
  // sent back to the far end.
  std::string TakeReplies();

 private:
  static void OnOutput(const char* s, size_t len, void* user);
  VTerm* vt_;
  VTermScreen* screen_;
  std::string replies_;
  bool utf8In_ = false;
};

}  // namespace host
