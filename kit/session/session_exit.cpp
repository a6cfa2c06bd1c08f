/*
 * Ends the call and puts the machine back as the BBS left it. The ways out decide the reported
 * reason and the exit code, then halt; SessionExitProc does the shared cleanup as the runtime's
 * exit procedure. Its order matters: records are written back first, then errors are reported
 * while the port is still open, then the port is closed and the screen restored.
 */
#include "kit/session/session_exit.h"

#include "comm/comm_utils.h"
#include "comm/modem_state.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/file_display.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/key_input.h"
#include "kit/session/node_report.h"
#include "kit/util/shared_text_file.h"
#include "kit/util/text_helpers.h"
#include "rt/crt.h"
#include "rt/exit.h"
#include "rt/files.h"

namespace velkan {

namespace {

constexpr uint8_t kLine = 0xC4;  // the frame's horizontal line
constexpr int32_t kDrainTicks = 10;
constexpr uint8_t kDiskWriteError = 101;

struct ErrorText {
  uint8_t code;
  const char* text;
};
constexpr ErrorText kErrorMessages[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Bad file handle"},
    {12, "Bad file access code"},
    {15, "Bad drive number"},
    {16, "Can't remove current dir"},
    {17, "Can't rename across drives"},
    {100, "Disk read error, read past eof on Typed File"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Bad numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown diskette unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown diskette type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check"},
    {202, "Stack overflow"},
    {203, "Heap overflow (Not enough memory to run)"},
    {204, "Bad pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Bad floating point operation"},
    {rt::kUnhandledException, "Unhandled exception"},
};

void WriteStdout(const rt::CountedString& text) {
  rt::WriteText(rt::Output, text);
}
void WriteStdoutLine(const rt::CountedString& text) {
  rt::WriteLine(rt::Output, text);
}

// Shows the error through the door's output, so it has to run before the port is closed. It ends
// by clearing the runtime's error state, and whatever needs the code or address must read them
// earlier.
void ReportRuntimeError() {
  DoorSetColour(7, 0);
  DoorClearScreen();
  DoorNewLine();
  DoorNewLine();
  DoorNewLine();
  DoorWriteLn("  * Velkan has trapped a runtime error.");
  DoorNewLine();
  DoorWriteLn("  This is NOT a Velkan error, Velkan is just reporting the error so");
  DoorWriteLn("  you may inform the author of the error or take precautions not to");
  DoorWriteLn("  let an error in a door ruine your bbs.");
  DoorNewLine();
  DoorWriteLn(rt::CountedString("  ") + rt::CharString(kLine, 7) + "[ ERROR INFORMATION ]" +
              rt::CharString(kLine, 37));
  WriteRuntimeErrorLine(uint8_t(rt::ExitCode & 0xFF));
  DoorWriteLn(rt::CountedString("  ") + rt::CharString(kLine, 65));
  DoorNewLine();
  // With both cleared the program ends as if no error had happened, unless a failed write-back
  // sets them again.
  rt::ExitCode = 0;
  rt::ErrorAddr = pc::kNil;
  DoorNewLine();
}

// The error as the node log tells it: its number, then the report's line.
rt::CountedString RuntimeErrorText() {
  uint8_t code = uint8_t(rt::ExitCode & 0xFF);
  rt::CountedString head = rt::CountedString("runtime error ") + NumberText(code, 0) + ", ";
  // The exception's own words say more than its number and a place that is not its own.
  if (code == rt::kUnhandledException && *rt::ExceptionText())
    return head + "C++ exception: " + rt::CountedString(rt::ExceptionText());
  // Error 2 reads "runtime error 2, DOS ERROR: File not found at " and the address, then the
  // file's name in brackets when one is known.
  rt::CountedString text = head + RuntimeErrorDescription(code);
  // A file that is not there or may not be opened: which one.
  if ((code == 2 || code == 3 || code == 5) && !rt::LastFailedFileName().empty())
    text += rt::CountedString(" (" + rt::LastFailedFileName() + ")");
  return text;
}

}  // namespace

rt::CountedString RuntimeErrorCategory(uint8_t code) {
  if (code >= 1 && code <= 99) return "DOS ERROR";
  if (code >= 100 && code <= 149) return "I/O ERROR";
  if (code >= 150 && code <= 199) return "CRITICAL ERROR";
  if (code >= 200 && code <= 249) return "FATAL ERROR";
  // Codes 0 and 250 to 255 end here.
  return "UNKNOWN ERROR";
}

// A linear search by code; one without an entry, such as 107, gets the fallback text.
rt::CountedString RuntimeErrorMessage(uint8_t code) {
  for (const ErrorText& e : kErrorMessages)
    if (e.code == code) return e.text;
  return "Unkown.";
}

// The address comes from the runtime's global, not from a parameter, so the result is right only
// while ErrorAddr still holds this error.
rt::CountedString RuntimeErrorDescription(uint8_t code) {
  rt::CountedString line = RuntimeErrorCategory(code);
  line += ": ";
  line += RuntimeErrorMessage(code);
  line += " at ";
  line += HexWord(rt::ErrorAddr.seg);
  line += ':';
  line += HexWord(rt::ErrorAddr.ofs);
  return line;
}

void WriteRuntimeErrorLine(uint8_t code) {
  DoorWriteLn(rt::CountedString("  ") + RuntimeErrorDescription(code));
}

void SessionExitProc() {
  // Putting the earlier procedure back first keeps a halt during the cleanup from entering this
  // one again.
  rt::ExitProc = session.savedExitProc;

  // Cleared so that the tests below see only failures of these two write-backs.
  writeBackError = 0;
  writeBackFault = "";
  // Without a loaded drop file there is no record to write back. The minutes are worked out now,
  // so they include the time spent up to the exit.
  if (session.dropFileLoaded) WriteBackDropFile(MinutesLeft());
  if (session.configLoaded) WriteBackBbsConfig();
  // The failure outranks how the call ended: the BBS's records are not what it thinks.
  if (writeBackError != 0) ReportEnd(pc::NodeEnd::kWriteBackFailed, writeBackFault);

  // The text must be taken before ReportRuntimeError, which sets the exit code and address to
  // zero.
  if (!rt::ErrorAddr.IsNil()) ReportEnd(pc::NodeEnd::kRuntimeError, RuntimeErrorText());
  if (session.reportRuntimeErrors && !rt::ErrorAddr.IsNil()) ReportRuntimeError();

  if (!session.localMode) {
    // A port that never opened has no record to test: its status would be written
    // through a nil handle into the vector table.
    if (!session.callerPort.IsNil()) {
      // Waiting for unsent bytes makes sense only while the caller is connected, and the tick
      // limit keeps a stalled line from holding up the exit.
      if (CarrierDetect(session.callerPort) && !TransmitterEmpty(session.callerPort))
        DrainOutput(session.callerPort, kDrainTicks);
      FlushInput(session.callerPort);
    }
    CloseCallerPort();
    FreeModemState(session.modemState);
  }

  // 2 is Turbo Pascal's default file mode, read and write.
  rt::FileMode = 2;
  // The whole mode, font included: 43/50 lines go back to the 25 the BBS had.
  if (session.savedVideoMode != rt::LastMode) rt::TextMode(session.savedVideoMode);
  // Set after the mode change, so that a switch of mode cannot undo it.
  rt::TextAttr = session.savedTextAttr;
  WriteStdout("");
  rt::FlushText(rt::Output);
  RestoreCursorShape();
  // The runtime error's report and exit code, now that the rest of the way out has run:
  // an I/O error's own number, a disk write error for a file that would not open.
  if (writeBackError != 0) {
    // 100 and above are I/O errors and pass unchanged; a DOS error such as 5 becomes 101.
    rt::ExitCode = writeBackError >= 100 ? writeBackError : kDiskWriteError;
    // An address that is not nil marks a runtime error, so this also revives the state that
    // ReportRuntimeError may have cleared.
    rt::ErrorAddr = rt::ImageAddress(std::source_location::current());
  }
}

// Hangs up on a remote caller, then halts. It must happen before the halt, because the exit
// procedure closes the port and frees the modem state used here.
void EndSession() {
  if (!session.localMode && !session.callerPort.IsNil()) {
    if (!session.modemState.IsNil()) {
      ModemHangUp(session.modemState, 0, true);
    } else {
      // No modem state (the heap was full at start-up): drop DTR by hand.
      SetDtr(session.callerPort, false);
      // DTR stays low for 8 ticks, since a modem may ignore a shorter drop.
      DelayTicks(8);
      SetDtr(session.callerPort, true);
    }
  }
  rt::Halt(errorLevelNormal);
}

// Unlike EndSession this does not hang up: the caller stays on the line and goes back to the BBS,
// which can tell the case by the exit code.
void ThrowCallerOut() {
  DoorSetColour(15, 0);
  DoorClearScreen();
  DoorWriteLn(rt::CountedString('\a'));
  DoorWriteLn("The Sysop is throwing you out of the door!");
  DoorWriteLn(rt::CountedString("Standby as control returns to ") + FieldText(bbsConfig.boardName));
  // Five steps of 200 ms, so the countdown takes about one second.
  for (int n = 5; n >= 1; --n) {
    DoorWrite(NumberText(n, 1) + " ");
    DelayMs(200);
  }
  DoorWrite("Poff!");
  ReportEnd(pc::NodeEnd::kThrowOut);
  rt::Halt(errorLevelThrownOut);
}

void LockCallerOut() {
  // Changed before the halt, so the drop file's write-back at exit finds level 0.
  dropFile.securityLevel = 0;
  ReportLevel();
  ReportEnd(pc::NodeEnd::kLockOut);
  ShowDisplayFile(FieldText(bbsConfig.displayFileDir) + "LOCKOUT", false);
  EndSession();
}

void CloseCallerPort() {
  ClosePort(session.callerPort);
  // A closed port has no carrier to watch, so the watch is switched off along with it.
  session.carrierCheck = false;
}

// Writes to standard output instead of through the door's pipeline, because command-line errors
// are found before the drop file is read. A detail text completes the "ERROR #" line.
void AbnormalTermination(uint8_t code, const rt::CountedString& detail) {
  WriteStdoutLine("");
  WriteStdoutLine(rt::CountedString("Velkan ") + kitVersion + ": Abnormal termination.");
  WriteStdout(rt::CountedString("ERROR #") + NumberText(code, 0) + " ");
  if (!detail.Empty()) WriteStdoutLine(detail);
  if (code == errorLevelBadSwitch) {
    WriteStdoutLine("Unknown or incorrect argument on command line.");
  } else if (code == errorLevelBadNode) {
    WriteStdoutLine("Invalid or missing value in -N:x. \"x\" should be 0..9");
  } else if (detail.Empty()) {
    WriteStdoutLine("");  // the "ERROR #" line still ends
  }
  WriteStdoutLine("");
  WriteStdoutLine("Use /? or -? for help with command line switches...");
  WriteStdoutLine("");
  rt::FlushText(rt::Output);
  // Any code other than the bad node is reported as a bad switch.
  ReportEnd(code == errorLevelBadNode ? pc::NodeEnd::kBadNode : pc::NodeEnd::kBadSwitch, detail);
  rt::Halt(code);
}

// The port itself has failed, so the message stays on standard output; the door's output would try
// to send it to the caller.
void FatalPortError(uint8_t code, const rt::CountedString& text) {
  WriteStdout("\r\n");
  WriteStdoutLine(text + "\a");
  WriteStdoutLine(rt::CountedString("Error code: ") + NumberText(code, 0));
  rt::FlushText(rt::Output);
  ReportEnd(pc::NodeEnd::kPortFailed, text + " error code " + NumberText(code, 0));
  rt::Halt(code);
}

// Sets a flag and leaves the work to the next carrier test, since output or a halt from inside a
// signal could interrupt code that is half done.
void HandleHangupSignal() {
  session.hangupSignalled = true;
}

}  // namespace velkan
