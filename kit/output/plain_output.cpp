/*
 * Text and cursor codes that need no colour or macro expansion end in one raw write, which tests
 * the carrier, counts the output, draws it locally and sends it to a remote caller.
 */
#include "kit/output/plain_output.h"

#include "kit/console/ansi_console.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/util/text_helpers.h"

namespace velkan {

void DoorWriteRaw(const rt::CountedString& text) {
  if (CarrierLost()) ExitOnLostCarrier();
  ++doorOutputCount;
  AnsiConsoleWrite(text);
  if (!session.localMode)
    for (int i = 0; i < text.Length(); ++i) SendByteToCaller(text[i]);
}

void DoorWriteVerbatim(const rt::CountedString& text) {
  rt::CountedString shown = text;
  for (int i = 0; i < shown.Length(); ++i) {
    uint8_t c = shown[i];
    bool harmless = c == '\r' || c == '\n' || c == '\b' || c == '\t';
    // One dot per byte keeps the length: ESC "[2J" goes out as ".[2J".
    if ((c < 0x20 && !harmless) || c == 0x7F) shown[i] = '.';
  }
  DoorWriteRaw(shown);
}

void DoorGotoXY(uint8_t column, uint8_t row) {
  if (!session.ansiEnabled) return;
  // The row goes first: column 5, row 10 becomes ESC "[10;5H".
  rt::CountedString code("\x1b[");
  code += NumberText(row, 0);
  code += ';';
  code += NumberText(column, 0);
  code += 'H';
  DoorWriteRaw(code);
}

void DoorClearToEndOfLine() {
  if (session.ansiEnabled) DoorWriteRaw("\x1b[K");
}

}  // namespace velkan
