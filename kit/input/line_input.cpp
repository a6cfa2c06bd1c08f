#include "kit/input/line_input.h"

#include "kit/input/key_sequences.h"
#include "kit/output/output_pipeline.h"
#include "kit/output/plain_output.h"
#include "kit/session/door_hooks.h"

namespace velkan {

namespace {

bool Printable(uint8_t c) {
  return c >= 0x20 && c != 0x7F && c != 0xFF;
}

// The line being edited and what the caller's screen shows of it. Every echo moves
// the cursor with BS and rewrites characters, so it needs no ANSI.
struct EditLine {
  const LineInput& input;
  rt::CountedString text;
  int cursor = 0;  // 0-based, 0..length
  rt::CountedString echo;

  uint8_t Shown(int i) const { return input.mask ? input.mask : text[i]; }
  void Back(int n) {
    for (int i = 0; i < n; ++i) echo.Append(uint8_t('\b'));
  }
  // From the cursor to the end, then a blank for each character that went, and back.
  void RedrawTail(int erased) {
    for (int i = cursor; i < text.Length(); ++i) echo.Append(Shown(i));
    for (int i = 0; i < erased; ++i) echo.Append(uint8_t(' '));
    Back(text.Length() - cursor + erased);
  }
  void Flush() {
    if (!echo.Empty()) DoorWriteRaw(echo);
    echo.Clear();
  }

  void Insert(uint8_t c) {
    rt::Insert(rt::CountedString(char(c)), text, cursor + 1);
    echo.Append(Shown(cursor));
    ++cursor;
    RedrawTail(0);
  }
  void DeleteAtCursor() {
    rt::Delete(text, cursor + 1, 1);
    RedrawTail(1);
  }
  void Home() {
    Back(cursor);
    cursor = 0;
  }
  void End() {
    for (; cursor < text.Length(); ++cursor) echo.Append(Shown(cursor));
  }
  void ShowAgain() {
    for (int i = 0; i < text.Length(); ++i) echo.Append(Shown(i));
    Back(text.Length() - cursor);
  }
  void Clear() {
    Home();
    int n = text.Length();
    text.Clear();
    RedrawTail(n);
  }
};

bool Allowed(const LineInput& input, uint8_t c) {
  if (!Printable(c)) return false;
  return CharSetEmpty(input.allowed) || InCharSet(input.allowed, c);
}

}  // namespace

rt::CountedString DoorReadLine(const LineInput& input) {
  EditLine line{input, rt::Copy(input.initial, 1, input.maxLength)};
  line.End();
  line.Flush();
  for (;;) {
    uint32_t redraws = redrawCount;
    uint8_t key = DoorGetKey();
    // The door drew its screen again (its prompt too): the text typed so far follows.
    if (redrawCount != redraws) line.ShowAgain();
    // Characters from 80h up are text unless they came as an extended key.
    if (!DoorKeyExtended() && key >= 0x80) {
      if (line.text.Length() < input.maxLength && Allowed(input, key)) line.Insert(key);
      line.Flush();
      continue;
    }
    switch (key) {
      case keyEnter:
        DoorNewLine();
        return line.text;
      case keyBackspace:
      case keyRubout:
        if (line.cursor > 0) {
          --line.cursor;
          line.Back(1);
          line.DeleteAtCursor();
        }
        break;
      case keyDelete:
        if (line.cursor < line.text.Length()) line.DeleteAtCursor();
        break;
      case keyLeft:
        if (line.cursor > 0) {
          --line.cursor;
          line.Back(1);
        }
        break;
      case keyRight:
        if (line.cursor < line.text.Length()) line.echo.Append(line.Shown(line.cursor++));
        break;
      case keyHome:
        line.Home();
        break;
      case keyEnd:
        line.End();
        break;
      case keyCtrlU:
        line.Clear();
        break;
      default:
        if (key < 0x80 && line.text.Length() < input.maxLength && Allowed(input, key))
          line.Insert(key);
        break;
    }
    line.Flush();
  }
}

rt::CountedString DoorReadLine(uint8_t maxLength) {
  LineInput input;
  input.maxLength = maxLength;
  return DoorReadLine(input);
}

}  // namespace velkan
