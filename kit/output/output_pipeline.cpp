/*
 * Sends door text to the local screen and, unless the run is local, to the caller's port. The
 * writing functions all end in Pipeline, which tests the carrier, translates codes and macros,
 * echoes the result and then sends it byte by byte. Text that no pass could change skips the copy
 * and the passes.
 */
#include "kit/output/output_pipeline.h"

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

// The passes run in a fixed order: a macro's value is inserted after the pipe codes are done, so a
// "|" in it stays plain text, while the @X pass still sees the value. Each test looks at the text
// anew because the pass before may have changed it.
void Pipeline(const rt::CountedString& source, bool lineEnd) {
  if (CarrierLost()) ExitOnLostCarrier();
  if (!lineEnd && !PassesMayChange(source)) {
    // The text goes out as it stands, so it needs no copy: a display file's one
    // character a write comes this way.
    AnsiConsoleWrite(source);
    SendToCaller(source);
    return;
  }
  rt::CountedString text = source;
  if (rt::PosChar('|', text)) TranslatePipeCodes(text);
  if (rt::PosChar('@', text)) ExpandMacros(text);
  if (rt::PosChar('@', text)) TranslateAtXCodes(text);
  if (lineEnd) text.Append(uint8_t('\r')).Append(uint8_t('\n'));
  // EchoLocally edits the text in place, so the caller gets it as quiet mode left it, without BEL.
  EchoLocally(text);
  SendToCaller(text);
}

}  // namespace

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

void DoorClearScreen() {
  DoorWrite("\x1b[2J");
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
