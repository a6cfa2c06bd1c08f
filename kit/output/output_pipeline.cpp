#include "kit/output/output_pipeline.h"

#include <algorithm>

#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "kit/console/ansi_console.h"
#include "kit/output/colour_codes.h"
#include "kit/output/macros.h"
#include "kit/session/door_session.h"
#include "kit/session/node_report.h"
#include "pc/cpu.h"
#include "rt/exit.h"
#include "rt/files.h"

namespace velkan {

namespace {

constexpr uint8_t kBel = 0x07;

// True when a pass could change the text: the code passes start at "|" or "@", the
// quiet mode takes out BEL.
bool PassesMayChange(const rt::CountedString& text) {
  for (int i = 0; i < text.len; ++i) {
    uint8_t c = text.data[i];
    if (c == '|' || c == '@' || (c == kBel && session.quietMode)) return true;
  }
  return false;
}

void SendToCaller(const rt::CountedString& text) {
  if (!session.localMode)
    for (int i = 0; i < text.Length(); ++i) SendByteToCaller(text[i]);
}

// The three passes over one text; true when one had to cut it at 255. An @CLS@ in it
// sets clearLater.
bool Expand(rt::CountedString& text, bool* clearLater) {
  bool cut = false;
  if (rt::PosChar('|', text)) cut |= TranslatePipeCodes(text);
  if (rt::PosChar('@', text)) cut |= ExpandMacros(text, clearLater);
  if (rt::PosChar('@', text)) cut |= TranslateAtXCodes(text);
  return cut;
}

void Emit(rt::CountedString& text) {
  EchoLocally(text);
  SendToCaller(text);
}

// A text that grows past 255: expanded one code, macro or run of plain characters at a
// time and sent piece by piece, so that all of it goes out.
void ExpandInPieces(const rt::CountedString& source, bool lineEnd) {
  int pos = 0;
  while (pos < source.len) {
    const uint8_t* p = source.data + pos;
    int left = source.len - pos;
    int n = std::max({PipeCodeLength(p, left), AtXCodeLength(p, left), MacroTokenLength(p, left)});
    if (n == 0) {
      n = 1;
      while (n < left && p[n] != '|' && p[n] != '@') ++n;
    }
    rt::CountedString piece;
    piece.Append(p, size_t(n));
    bool clear = false;
    Expand(piece, &clear);
    if (clear) DoorClearScreen();
    Emit(piece);
    pos += n;
  }
  if (lineEnd) {
    rt::CountedString end("\r\n");
    Emit(end);
  }
}

void Pipeline(const rt::CountedString& source, bool lineEnd) {
  if (CarrierLost()) ExitOnLostCarrier();
  ++doorOutputCount;
  if (!lineEnd && !PassesMayChange(source)) {
    // The text goes out as it stands, so it needs no copy: a display file's one
    // character a write comes this way.
    AnsiConsoleWrite(source);
    SendToCaller(source);
    return;
  }
  rt::CountedString text = source;
  bool clear = false;
  bool cut = Expand(text, &clear);
  if (lineEnd && text.Length() > 253) cut = true;
  if (cut) return ExpandInPieces(source, lineEnd);
  if (clear) DoorClearScreen();
  if (lineEnd) text.Append(uint8_t('\r')).Append(uint8_t('\n'));
  Emit(text);
}

}  // namespace

uint32_t doorOutputCount = 0;

bool CarrierLost() {
  if (session.hangupSignalled) return true;
  return session.carrierCheck && !CarrierDetect(session.callerPort);
}

// Writes to rt::Output and not through DoorWrite, because Pipeline would find the carrier lost
// again and call back here without end.
void ExitOnLostCarrier() {
  rt::WriteLine(rt::Output, "No carrier..., Exiting with error level 99.");
  ReportEnd(session.hangupSignalled ? pc::NodeEnd::kBbsSignal : pc::NodeEnd::kCarrierLost);
  rt::Halt(99);
}

void DoorWrite(const rt::CountedString& text) {
  Pipeline(text, false);
}
void DoorWriteLn(const rt::CountedString& text) {
  Pipeline(text, true);
}

// The cursor goes home with the clear: a terminal that only erases (telnet clients, most
// of today's) would go on writing where the cursor was. A caller without ANSI gets no
// escape sequence; the local screen is cleared all the same.
void DoorClearScreen() {
  if (session.ansiEnabled) return DoorWrite("\x1b[2J\x1b[H");
  AnsiConsoleWrite("\x1b[2J\x1b[H");
}
void DoorNewLine() {
  DoorWrite("\r\n");
}
void DoorSaveCursor() {
  DoorWrite("\x1b[s");
}
void DoorRestoreCursor() {
  DoorWrite("\x1b[u");
}

void DoorSetForeground(uint8_t colour) {
  if (session.ansiEnabled) DoorWrite(AnsiForegroundCode(colour) + rt::CountedString("m"));
}

void DoorSetBackground(uint8_t colour) {
  if (session.ansiEnabled) DoorWrite(AnsiBackgroundCode(colour) + rt::CountedString("m"));
}

// Builds pipe codes and leaves the translation to Pipeline: foreground 7 on background 0 goes in
// as "|07|40".
void DoorSetColour(uint8_t foreground, uint8_t background) {
  if (!session.ansiEnabled) return;
  rt::CountedString codes("|");
  codes += TwoDigitText(foreground);
  codes += '|';
  codes += TwoDigitText(uint8_t(background + 40));
  DoorWrite(codes);
}

// Two digits at least: 7 gives "07", 42 gives "42" and 123 gives "123".
rt::CountedString TwoDigitText(uint8_t number) {
  rt::CountedString r;
  if (number < 10) r.Append(uint8_t('0'));
  if (number >= 100) r.Append(uint8_t('0' + number / 100));
  if (number >= 10) r.Append(uint8_t('0' + number / 10 % 10));
  r.Append(uint8_t('0' + number % 10));
  return r;
}

void SendByteToCaller(uint8_t c) {
  while (!portDriver.TransmitReady(session.callerPort)) GiveUpTimeSlice();
  portDriver.PutByte(session.callerPort, c);
}

void GiveUpTimeSlice() {
  pc::IntrAx(0x15, 0x1000);
  pc::IntrAx(0x2F, 0x1680);
}

void EchoLocally(rt::CountedString& text) {
  if (session.quietMode)
    for (int i = text.Length(); i >= 1; --i)
      if (text.At(i) == kBel) rt::Delete(text, i, 1);
  AnsiConsoleWrite(text);
}

}  // namespace velkan
