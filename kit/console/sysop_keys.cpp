#include "kit/console/sysop_keys.h"

#include "comm/comm_utils.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/chat.h"
#include "kit/console/file_display.h"
#include "kit/console/status_bar.h"
#include "kit/console/type_file_prompt.h"
#include "kit/output/kit_texts.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/key_input.h"
#include "kit/session/node_report.h"
#include "kit/session/session_exit.h"
#include "kit/util/text_helpers.h"
#include "rt/crt.h"
#include "rt/random.h"

namespace velkan {

namespace {

using rt::CountedString;

constexpr uint16_t kClickHz = 200;
constexpr uint16_t kClickMs = 5;
constexpr uint16_t kSweepLowHz = 2000;
constexpr uint16_t kSweepHighHz = 4000;
constexpr int16_t kLevelStep = 5;
constexpr SwapOptions kShellSwapOptions = 0x0207;
constexpr uint16_t kAllMemory = 0xFFFF;
// Long enough for the leaving text at 300 bps, short enough not to hang on a stuck line.
constexpr uint16_t kDrainBeforeShellTicks = 36;

// One slot, filled by SuspendPort and read by ResumePort, so the two must be called in pairs and
// never nested.
UartState suspendedUart;
bool randomSeeded = false;

void ShowLevel() {
  // Only page 2 has this field; its three characters are overwritten in place without redrawing
  // the page. The click sounds either way.
  if (statusBar.barShown && statusBar.currentPage == 2)
    DrawBarText(statusBar.barHighlightColour, statusBar.barBackground, page2ValueColumn, 1,
                NumberText(dropFile.securityLevel, 3));
  KeyClick();
}

void ShowMinutes() {
  if (statusBar.barShown && statusBar.currentPage == 2)
    DrawBarText(statusBar.barHighlightColour, statusBar.barBackground, page2ValueColumn, 2,
                NumberText(MinutesLeft(), 3));
  KeyClick();
}

void AddMinutes(int16_t n) {
  // Added in 32 bits and then held to 0..999: 997 plus 5 gives 1002 and is stored as 999. What is
  // reported and shown is MinutesLeft(), not the limit itself.
  int32_t t = int32_t(session.timeLimitMinutes) + n;
  if (t > maxTimeLimitMinutes) t = maxTimeLimitMinutes;
  if (t < 0) t = 0;
  session.timeLimitMinutes = int16_t(t);
  ReportMinutesLeft(MinutesLeft());
  ShowMinutes();
}

void RaiseLevel() {
  // Held to the top of the range: 253 + 5 = 258 is stored as 255.
  uint32_t level = uint32_t(dropFile.securityLevel) + kLevelStep;
  dropFile.securityLevel = uint16_t(level > maxSecurityLevel ? maxSecurityLevel : level);
  ReportLevel();
  ShowLevel();
}

void LowerLevel() {
  // Signed, so that 3 - 5 is seen as -2 and stored as 0 instead of wrapping to a large level.
  int32_t level = int32_t(dropFile.securityLevel) - kLevelStep;
  dropFile.securityLevel = uint16_t(level < 0 || level > int32_t(maxSecurityLevel) ? 0 : level);
  ReportLevel();
  ShowLevel();
}

// The mark in a "[ ]" box: the diamond when set, a blank when clear.
void DrawMark(bool set, uint8_t colour, uint8_t column, uint8_t row) {
  if (set)
    DrawBarText(colour, statusBar.barBackground, column, row, CountedString(char(barMark)));
  else
    DrawBarText(statusBar.barTextColour, statusBar.barBackground, column, row, " ");
}

void ToggleVip() {
  dropFile.vipFlag = FlagSet(dropFile.vipFlag) ? 0 : 1;
  if (statusBar.barShown && statusBar.currentPage == 1)
    DrawMark(FlagSet(dropFile.vipFlag), vipMarkColour, page1MarkColumn, 1);
  KeyClick();
}

void ToggleKill() {
  // The new state is chosen before the sweep, which sounds in place of the key click; the flag and
  // its box change only when the sweep is over.
  bool setting = !FlagSet(dropFile.killUserFlag);
  // Up when clearing, down when setting: about two seconds, one hertz a step.
  for (int i = 0; i <= kSweepHighHz - kSweepLowHz; ++i) {
    rt::Sound(uint16_t(setting ? kSweepHighHz - i : kSweepLowHz + i));
    DelayMs(1);
  }
  rt::NoSound();
  dropFile.killUserFlag = setting ? 1 : 0;
  if (statusBar.barShown && statusBar.currentPage == 2)
    DrawMark(setting, flagMarkColour, killMarkColumn, 2);
}

void SendGarbage() {
  if (!randomSeeded) {
    rt::Randomize();
    randomSeeded = true;
  }
  // Gives 8 to 22 characters with codes 33 to 254, which leaves out ESC and the other control
  // codes below 32.
  int n = rt::Random(15) + 8;
  for (int i = 0; i < n; ++i) DoorWrite(CountedString(char(rt::Random(222) + 33)));
}

// The leaving text must reach the caller before the port stands still for the shell,
// whose flush would drop what is still in the ring or in the chip.
void DrainCallerOutput() {
  if (session.localMode || session.callerPort.IsNil()) return;
  DrainOutput(session.callerPort, kDrainBeforeShellTicks);
  // The wait for the chip has a 36-tick limit of its own and also ends when the carrier is lost,
  // so a line that stands still cannot keep the shell from starting.
  TickTimer timer;
  StartTimer(timer, kDrainBeforeShellTicks);
  while (!TransmitterEmpty(session.callerPort) && !TimerExpired(timer) && !CarrierLost())
    GiveUpTimeSlice();
}

// The kit's own failure codes, told apart from a child's end: 0100h is a child broken
// off (its code 0), 0101h-01FFh a swap that could not be prepared, 0200h-0208h no
// program or command processor, 0300h and above a refused EXEC or what comes before it.
bool ShellNotStarted(ShellResult result) {
  return (result > shellSwapPrepareFailed && result <= 0x01FF) ||
         (result >= shellNotFound && result <= shellTailTooLong) || result >= shellExecRefused;
}

void JumpToDos() {
  // With no terminal anywhere a shell would run blind: the bar says so instead.
  if (!pc::nodeStatus.shellReachable) {
    DrawBarText(statusBar.barHighlightColour, statusBar.barBackground, 1, 2,
                PadText(shellUnreachableText, 80, ' '));
    return;
  }
  DoorWrite(KitText(KitTextId::kShellLeave));
  DrainCallerOutput();
  ShellSetEnv(shellPromptSetting);
  ShellResult result = 0;
  {
    ActivityScope activity(pc::NodeActivity::kShell);
    ReportEvent("the sysop's shell starts");
    result = RunShellCommand("");
    ReportEvent(rt::CountedString("the sysop's shell ended (") + "result " + HexWord(result) +
                "h)");
  }
  FlushCallerIo();
  DoorWrite(KitText(KitTextId::kShellBack));
  if (ShellNotStarted(result))
    DrawBarText(statusBar.barHighlightColour, statusBar.barBackground, 1, 2,
                PadText(rt::CountedString(shellNotStartedText) + HexWord(result) + "h", 80, ' '));
}

// Keys that are hot only with Shift held.
bool HandleShiftedKey(uint8_t key) {
  switch (key) {
    case keyInsert:
      ToggleVip();
      return true;
    case keyDelete:
      ToggleKill();
      return true;
    case keyHome:
      DoorWrite(CountedString('\a'));
      return true;
    case keyEnd:
      ToggleScreenLines();
      return true;
    case keyPgUp:
      RaiseLevel();
      return true;
    case keyPgDn:
      LowerLevel();
      return true;
    case keyUp:
      AddMinutes(1);
      return true;
    case keyDown:
      AddMinutes(-1);
      return true;
    case keyRight:
      AddMinutes(5);
      return true;
    case keyLeft:
      AddMinutes(-5);
      return true;
    default:
      return false;
  }
}

}  // namespace

void KeyClick() {
  rt::Sound(kClickHz);
  DelayMs(kClickMs);
  rt::NoSound();
}

void SuspendPort() {
  if (session.localMode) return;
  // The state is saved while the port is still active, since deactivating it may change the very
  // settings to be kept. ResumePort restores them before it activates the port again.
  SaveUartState(session.callerPort, suspendedUart);
  DeactivatePort(session.callerPort, true);
}

void ResumePort() {
  if (session.localMode) return;
  RestoreUartState(session.callerPort, suspendedUart);
  ActivatePort(session.callerPort, true);
}

ShellResult RunShellCommand(const CountedString& command) {
  SuspendPort();
  CountedString arguments = command.Empty() ? CountedString() : CountedString("/C ") + command;
  ShellResult result = ShellRun("", arguments, kShellSwapOptions, kAllMemory, true);
  // The port comes back whatever the result says; a failure is only handed on to the caller.
  ResumePort();
  return result;
}

bool HandleSysopKey(uint8_t& key) {
  if (key >= keyF1 && key <= keyF10) {
    // F1 gives page 1, and F10 gives 0xC4 - 0xBB + 1 = 10, the number that removes the bar.
    ShowStatusPage(uint8_t(key - keyF1 + 1));
    return true;
  }
  switch (key) {
    case keyAltC: {
      ActivityScope activity(pc::NodeActivity::kChat);
      key = RunChat();
      return true;
    }
    case keyAltQ:
      // No return or break follows here, nor after EndSession and LockCallerOut: these cases rely
      // on the call not coming back, or control would run on into the next case.
      ThrowCallerOut();
    case keyAltH:
      ReportEnd(pc::NodeEnd::kSysopHangUp);
      EndSession();
    case keyAltG:
      SendGarbage();
      return true;
    case keyAltT: {
      ActivityScope activity(pc::NodeActivity::kTypeFile);
      TypeFilePrompt();
      return true;
    }
    case keyAltS:
      DoorClearScreen();
      return true;
    case keyAltJ:
      JumpToDos();
      return true;
    case keyAltL:
      LockCallerOut();
    default:
      break;
  }
  // Shift is tested last: without it the arrow and editing keys return false and stay the door's.
  return ShiftKeyDown() && HandleShiftedKey(key);
}

}  // namespace velkan
