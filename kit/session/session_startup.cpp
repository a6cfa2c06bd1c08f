/*
 * Takes a door from its command line to the point where output can begin, or ends the program on
 * the way. StartSession drives it: it hooks the exit procedure, has the switches, drop file and
 * configuration read, then decides between a local run and the caller's port. Results travel
 * through the shared session, dropFile, bbsConfig and recordsFault, so the order of the steps
 * matters. Failures that stop the start-up are not returned as errors; they end the program.
 */
#include "kit/session/session_startup.h"

#include "comm/fossil_driver.h"
#include "comm/modem_state.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/uart_driver.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/records.h"
#include "kit/console/status_bar.h"
#include "kit/output/colour_codes.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/door_switches.h"
#include "kit/session/node_report.h"
#include "kit/session/session_exit.h"
#include "kit/util/shared_text_file.h"
#include "kit/util/text_helpers.h"
#include "pc/bios_data.h"
#include "pc/memory.h"
#include "pc/node_status.h"
#include "rt/crt.h"
#include "rt/dos_unit.h"
#include "rt/exit.h"
#include "shell/shell_env.h"

namespace velkan {

namespace {

constexpr uint8_t kLine = 0xC4;
constexpr uint8_t kFossilDriverType = 3;
constexpr uint8_t kMonoMode = 7;
constexpr uint16_t kFlowStopAt = 4000;
constexpr uint16_t kFlowResumeAt = 500;
constexpr uint16_t kFlowRtsCts = 0x0A;
constexpr uint8_t kFifoTriggerLevel = 8;

// The closing rule of the help screen is 1 + 25 + 29 + 24 = 79 characters, one short of an
// 80-column line. A notice of another length needs the runs of kLine in ShowSwitchHelp changed
// with it.
static_assert(std::char_traits<char>::length(helpNotice) == 29);

void WriteStdoutLine(const rt::CountedString& text) {
  rt::WriteLine(rt::Output, text);
}

// A switch is "/" or "-" and at least one more character.
bool WellFormedSwitch(const rt::CountedString& p) {
  return p.Length() >= 2 && (p[0] == '/' || p[0] == '-');
}

uint8_t SwitchLetter(const rt::CountedString& p) {
  uint8_t c = p[1];
  return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c;
}

// Handles the switches that act before the drop file and configuration are read. DoorTakesArgument
// is asked first, so an argument the door claims may have any form; SecondPass asks it again about
// the same arguments.
void FirstPass() {
  for (int i = 1; i <= rt::ParamCount(); ++i) {
    rt::CountedString p = rt::ParamStr(i);
    if (DoorTakesArgument(i, p)) continue;
    if (!WellFormedSwitch(p)) AbnormalTermination(errorLevelBadSwitch, "");
    switch (SwitchLetter(p)) {
      case '?':
        ShowSwitchHelp();
      case 'D':
        rt::DirectVideo = false;
        break;
      case 'N':
        ReadNodeSwitch(p);
        break;
      case 'Q':
        session.quietMode = true;
        break;
      // Not an error: the letter may be one SecondPass handles. A letter neither pass knows, as in
      // -Z, is ignored without a word.
      default:
        break;
    }
  }
}

// Runs after both loads, so these switches have the last word over anything the loads leave in the
// same session fields.
void SecondPass() {
  for (int i = 1; i <= rt::ParamCount(); ++i) {
    rt::CountedString p = rt::ParamStr(i);
    if (DoorTakesArgument(i, p)) continue;
    if (!WellFormedSwitch(p)) AbnormalTermination(errorLevelBadSwitch, "");
    switch (SwitchLetter(p)) {
      case 'A':
        session.ansiEnabled = false;
        break;
      case 'C':
        session.carrierCheck = false;
        break;
      case 'L':
        session.localMode = true;
        break;
      case 'T':
        session.timeLimitEnforced = false;
        break;
      case 'I':
        break;  // the local echo always uses the kit's own ANSI interpreter
      default:
        break;
    }
  }
}

void ReadBbsDirectory() {
  rt::CountedString dir = ShellGetEnv("PCEXPRESS");
  if (!dir.Empty() && dir[dir.Length() - 1] != '\\') dir += '\\';
  if (dir.Length() > 79) dir.SetLength(79);
  session.bbsDirectory = dir;
}

void SetDefaultColour(StringField<10>& field, uint8_t colour) {
  rt::CountedString code = AnsiForegroundCode(colour) + rt::CountedString("m");
  if (code.Length() > 10) code.SetLength(10);
  SetFieldText(field, code);
}

void DefaultColours() {
  SetDefaultColour(bbsConfig.bbsColour1, 7);
  SetDefaultColour(bbsConfig.bbsColour2, 9);
  SetDefaultColour(bbsConfig.bbsColour3, 15);
  SetDefaultColour(bbsConfig.bbsColour4, 1);
  SetDefaultColour(bbsConfig.sysopChatColour, 14);
  SetDefaultColour(bbsConfig.callerChatColour, 11);
}

// The sysop's -L, or a drop file that was read and says the BBS's own logon.
bool LocalRunAsked() {
  if (session.dropFileLoaded && FlagSet(dropFile.localLogon)) return true;
  for (int i = 1; i <= rt::ParamCount(); ++i) {
    rt::CountedString p = rt::ParamStr(i);
    if (WellFormedSwitch(p) && SwitchLetter(p) == 'L') return true;
  }
  return false;
}

// The caller hears one line, the log and the sysop hear which file and why, and the BBS
// gets its call back at once instead of a local run that waits out the inactivity limit.
[[noreturn]] void RefuseLocalRun() {
  rt::CountedString fault = recordsFault;
  uint8_t com = pc::nodeStatus.callerLineCom;
  ReportEvent(fault + ": a caller's line is on COM" + NumberText(com, 0) + ", so no local run");
  ReportEnd(pc::NodeEnd::kNoRecords, fault);
  if (!session.configLoaded) DefaultColours();
  dropFile.comPortNumber = com;
  // Zero is not the FOSSIL type, so OpenCallerPort takes the UART branch. The port number comes
  // from the node status because the drop file may be the very file that could not be read.
  dropFile.commDriverType = 0;
  session.localMode = false;
  // With the carrier test off, a line without carrier cannot end the run with ErrorLevel 99 inside
  // OpenCallerPort, before the apology is written.
  session.carrierCheck = false;
  session.timeLimitEnforced = false;
  OpenCallerPort();
  DoorWriteLn("");
  DoorWriteLn(
      "Sorry, this door cannot start now (the BBS's files for it are missing). Back to the BBS.");
  rt::Halt(errorLevelNoRecords);
}

// Only the low byte of code becomes the ErrorLevel: 8906 is 22CA hex and gives 202, 18904 is 49D8
// hex and gives 216. LastPortError keeps the full value.
void FailedToOpen(uint16_t code) {
  LastPortError = code;
  FatalPortError(uint8_t(code & 0xFF), "Failed to open port...");
}

}  // namespace

void ShowSwitchHelp() {
  WriteStdoutLine("");
  WriteStdoutLine(
      rt::CountedString(" Valid command line switches for all doors written with Velkan Version ") +
      kitVersion);
  WriteStdoutLine("");
  WriteStdoutLine("");
  static const char* const lines[] = {
      " -A  Force no ANSI color switch",
      " -C  Force no carrier checking switch",
      " -D  Force no direct screen writes switch",
      " -L  Force local mode switch",
      " -I  Force internal ansi emulation switch",
      " -N  Node number switch",
      " -T  Time limit override switch",
      " -Q  Local quiet mode switch",
      " -?  This help screen switch",
  };
  for (const char* l : lines) WriteStdoutLine(l);
  WriteDoorHelp(WriteStdoutLine);
  WriteStdoutLine("");
  WriteStdoutLine(rt::CountedString(" ") + rt::CharString(kLine, 25) + helpNotice +
                  rt::CharString(kLine, 24));
  rt::FlushText(rt::Output);
  ReportEnd(pc::NodeEnd::kHelpShown);
  rt::Halt(errorLevelNormal);
}

// Takes one digit: "-N5" gives 5, "-N" and "-Nx" give 0, and "-N12" ends the program with
// ErrorLevel 2. The index counts from 0 but Copy from 1, so text[2] and position 3 are the same
// character.
void ReadNodeSwitch(const rt::CountedString& text) {
  if (text.Length() > 3) AbnormalTermination(errorLevelBadNode, "");
  session.nodeNumber = 0;
  if (text.Length() >= 3 && text[2] >= '0' && text[2] <= '9')
    session.nodeNumber = uint8_t(TextToNumber(rt::Copy(text, 3, 1)));
}

void ReadSwitches() {
  FirstPass();
  ReadBbsDirectory();
  // Cleared just before the loads, so that StartSession can take any text in it as a fault of this
  // reading.
  recordsFault = "";
  LoadDropFile();
  LoadBbsConfig();
  SecondPass();
}

// Needs dropFile and bbsConfig filled in beforehand. A return means the port is open, since each
// failure tested for here ends the program.
void OpenCallerPort() {
  session.callerPort = pc::kNil;
  if (dropFile.commDriverType == kFossilDriverType) {
    UseFossilDriver();
    session.uartDriverActive = false;
  } else {
    UseUartDriver();
    session.uartDriverActive = true;
  }
  // No COM number stands for such a port: refuse it the way a missing UART is refused.
  if (dropFile.comPortNumber < 1 || dropFile.comPortNumber > 8) FailedToOpen(errNoSuchComPort);
  // The drop file counts COM ports from 1, the driver's tables from 0: COM2 is index 1.
  uint8_t com = uint8_t(dropFile.comPortNumber - 1);

  if (session.uartDriverActive && bbsConfig.portIrq != 0 && bbsConfig.portBase != 0) {
    // An IRQ without a vector would leave the port deaf; better to say so at once.
    if (bbsConfig.portIrq < 2 || bbsConfig.portIrq > 15) FailedToOpen(errBadPortIrq);
    // The vector table starts at IRQ 2, so IRQ 5 takes entry 3 and IRQ 15 entry 13; the range test
    // above keeps the index within 0 to 13.
    SetPortResources(com, bbsConfig.portBase, bbsConfig.portIrq,
                     session.irqVectors[bbsConfig.portIrq - 2]);
  }
  if (session.uartDriverActive && !UartFifoEnabled(comBase[com]))
    SetUartFifo(comBase[com], true, kFifoTriggerLevel);

  OpenPort(session.callerPort, com, session.receiveBufferSize, session.transmitBufferSize);
  if (LastPortError != 0) FatalPortError(uint8_t(LastPortError & 0xFF), "Failed to open port...");
  if (session.carrierCheck && !CarrierDetect(session.callerPort))
    FatalPortError(errorLevelNoCarrier, "No carrier...");
  if (!session.uartDriverActive)
    SetPortOptions(session.callerPort, optFossilWaitSend | optFossilFreeFix);
  SetDtr(session.callerPort, true);
  SetRts(session.callerPort, true);
  EnableHardwareFlow(session.callerPort, kFlowStopAt, kFlowResumeAt, kFlowRtsCts);
  CreateModemState(session.modemState, session.callerPort);
  // Closing at exit must leave DTR up: the caller goes back to the BBS, not offline.
  if (PortOptionsSet(session.callerPort, optDropLinesAtClose))
    ClearPortOptions(session.callerPort, optDropLinesAtClose);
}

void StartSession() {
  // Hooked before the switches are read, because a bad switch ends the program inside ReadSwitches
  // and must still pass through SessionExitProc. The old values are saved first, while they are
  // still those the door was started with.
  session.savedExitProc = rt::ExitProc;
  rt::ExitProc = SessionExitProc;
  session.savedTextAttr = rt::TextAttr;
  session.savedVideoMode = pc::PeekB(pc::bda::kSeg, pc::bda::kVideoMode);
  if (session.savedVideoMode == kMonoMode) session.monochrome = true;

  ReadSwitches();
  // RefuseLocalRun does not return, so a start that goes on with a fault is one where a local run
  // was asked for.
  if (!recordsFault.Empty()) {
    if (!LocalRunAsked()) RefuseLocalRun();
    ReportEvent(recordsFault + ": local run");
  }

  if (session.monochrome) {
    statusBar.barTextColour = 0;
    statusBar.barHighlightColour = 0;
    statusBar.barBackground = 15;
  }
  // Without a drop file there is no time limit to keep: the limit would read 0 and the
  // start time midnight, which would end the run at once or never sensibly.
  if (!session.dropFileLoaded) session.timeLimitEnforced = false;
  // With either record missing the run becomes local even without -L, so OpenCallerPort is not
  // reached with unread settings.
  if (!session.dropFileLoaded || !session.configLoaded) {
    session.localMode = true;
    session.carrierCheck = false;
  }
  if (session.localMode)
    session.carrierCheck = false;
  else
    OpenCallerPort();
  if (!session.configLoaded) DefaultColours();
  ReportCaller();
  ReportActivity(pc::NodeActivity::kOutput);
}

}  // namespace velkan
