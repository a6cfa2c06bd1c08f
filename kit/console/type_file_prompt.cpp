#include "kit/console/type_file_prompt.h"

#include "kit/console/ansi_console.h"
#include "kit/console/file_display.h"
#include "kit/console/status_bar.h"
#include "kit/output/output_pipeline.h"
#include "kit/util/shared_text_file.h"
#include "kit/util/text_helpers.h"
#include "rt/crt.h"

namespace velkan {

namespace {

using rt::CountedString;

constexpr uint8_t kLine = 0xC4;
constexpr uint8_t kDot = 0xFA;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kFirstTyped = 0x20;
constexpr uint8_t kLastTyped = 0x9A;

bool Typeable(uint8_t c) {
  return c >= kFirstTyped && c <= kLastTyped;
}

// Keys from the local keyboard only, without the key wait's limits; empty on ESC. A
// lost carrier or the BBS's signal closes the dialog too, for the key wait to end the
// call: a sysop who walked away from it must not hold the node.
CountedString ReadPath() {
  CountedString path;
  for (;;) {
    while (!rt::KeyPressed()) {
      if (CarrierLost()) return CountedString();
      GiveUpTimeSlice();
    }
    uint8_t c = rt::ReadKey();
    if (c == 0) {
      c = rt::ReadKey();  // the extended key's second byte
      if (!Typeable(c)) continue;
    }
    if (c == kCr) return path;
    if (c == kEsc) return CountedString();
    if (c == kBs) {
      if (!path.Empty()) {
        path.SetLength(uint8_t(path.Length() - 1));
        rt::CrtWriteChar(kBs);
        rt::CrtWriteChar(kDot);
        rt::CrtWriteChar(kBs);
      }
    } else if (Typeable(c) && path.Length() < typedPathMax) {
      path.Append(c);
      rt::CrtWriteChar(c);
    }
  }
}

}  // namespace

void TypeFilePrompt() {
  DrawStatusBar(
      CountedString(" ") +
          CentreText("[ ^Enter path + filename to display or Esc to quit^ ]", barColumns, kLine),
      CountedString(" [^") + rt::CharString(kDot, typedPathMax) + "^]");
  uint8_t column = rt::WhereX(), row = rt::WhereY(), attr = rt::TextAttr;
  rt::TextColor(statusBar.barHighlightColour);
  rt::TextBackground(statusBar.barBackground);
  BiosGotoXY(3, 2);
  CountedString path = ReadPath();
  rt::GotoXY(column, row);
  rt::TextAttr = attr;
  // No page was ever shown: the dialog must not stay on the bar.
  if (statusBar.currentPage == 0)
    HideStatusBar();
  else
    ShowStatusPage(statusBar.currentPage);
  if (!path.Empty() && FileExists(path)) {
    DoorNewLine();
    ShowDisplayFile(path, true);
  }
}

}  // namespace velkan
