#include "kit/session/key_input.h"

#include "comm/port_driver_table.h"
#include "comm/port_error.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/file_display.h"
#include "kit/console/sysop_keys.h"
#include "kit/output/kit_texts.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_hooks.h"
#include "kit/session/door_session.h"
#include "kit/session/node_report.h"
#include "kit/session/session_exit.h"
#include "kit/util/text_helpers.h"
#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "rt/crt.h"
#include "rt/dos_unit.h"
#include "rt/exit.h"
#include "rt/files.h"

namespace velkan {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kEscPolls = 2000;

// Scan codes that become 80h + the code: Shift-Tab, the Alt letters, the function keys
// in all their forms, the cursor block and the keys above it.
struct ScanRange {
  uint8_t first, last;
};
constexpr ScanRange kHighScanCodes[] = {
    {0x0F, 0x0F}, {0x10, 0x19}, {0x1E, 0x26}, {0x2C, 0x32}, {0x3B, 0x44},
    {0x47, 0x49}, {0x4B, 0x4B}, {0x4D, 0x4D}, {0x4F, 0x7F},
};

// A warning on the line above the cursor; the cursor comes back below it.
void WarnOnLineAbove(const rt::CountedString& text) {
  DoorWrite("\x1b[1A");
  DoorWrite(rt::CountedString("\a\a"));
  rt::CountedString back("\x1b[1B\x1b[");
  back += NumberText(text.Length(), 0);
  back += 'D';
  DoorWrite(text + back);
}

rt::CountedString InactivityWarning() {
  rt::CountedString w = KitText(KitTextId::kInactivityWarning);
  w += NumberText(int32_t(session.inactivityLimit) - int32_t(session.inactivityWarning), 0);
  w += KitText(KitTextId::kSeconds);
  return w;
}

void EndForInactivity() {
  rt::CountedString dir = FieldText(bbsConfig.displayFileDir);
  ShowDisplayFile(dir + "TIMEOUT", false);
  DoorNewLine();
  DoorWrite(rt::CountedString("|07Velkan: Inactivity occured at ") + TimeText('E'));
  DoorWrite(rt::CountedString(" on ") + DateText('L') + ".");
  ReportEnd(pc::NodeEnd::kInactivity);
  EndSession();
}

// The ticks a timer must run before ElapsedSeconds reaches seconds.
int32_t TicksForSeconds(int32_t seconds) {
  int32_t ticks = SecondsToTicks(seconds) - 10;
  if (ticks < 0) ticks = 0;
  while (TicksToSeconds(ticks) < seconds) ++ticks;
  return ticks;
}

// When the key wait next has something to do with no key: the inactivity warning and
// limit, and the next minute while the minutes left are shown and enforced. The machine
// sleeps until then rather than waking at every tick.
int64_t NextDueAt() {
  int64_t at = rt::kNoDeadline;
  int32_t elapsed = ElapsedTicks(session.inactivityTimer);
  auto tickDue = [&](int32_t seconds) {
    int32_t ahead = TicksForSeconds(seconds) - elapsed;
    int64_t due = ahead <= 0 ? 0 : rt::ClockMicrosAtTickEdge(ahead);
    if (due < at) at = due;
  };
  if (!session.inactivityWarningShown) tickDue(session.inactivityWarning);
  tickDue(session.inactivityLimit);
  if (session.timeLimitEnforced) {
    // Minutes left that the sysop's tools do not show yet are shown first.
    if (pc::nodeStatus.minutesLeft != MinutesLeft()) return 0;
    constexpr int64_t kMinute = 60 * 1000000LL;
    int64_t nextMinute = (rt::ClockMicros() / kMinute + 1) * kMinute;
    if (nextMinute < at) at = nextMinute;
  }
  return at;
}

// When a tick timer runs out, on the machine's clock.
int64_t TimerDueAt(const TickTimer& t) {
  int32_t ahead = t.expireTick - ReadTickCount();
  if (ahead < -TicksPerDay / 2) ahead += TicksPerDay;
  return ahead <= 0 ? 0 : rt::ClockMicrosAtTickEdge(ahead);
}

// The wait's own deadline with the door's: its time-out and its idle hook.
int64_t EarliestDue(int64_t at, const TickTimer* limit) {
  if (limit) {
    int64_t due = TimerDueAt(*limit);
    if (due < at) at = due;
  }
  if (const TickTimer* idle = IdleHookTimer()) {
    int64_t due = TimerDueAt(*idle);
    if (due < at) at = due;
  }
  return at;
}

}  // namespace

uint8_t ExtendedKeyCode(uint8_t s) {
  for (const ScanRange& r : kHighScanCodes)
    if (s >= r.first && s <= r.last) return uint8_t(s + 0x80);
  if (s >= 0x80 && s <= 0x8C) return uint8_t(s + 6);
  return s;
}

uint8_t ReadLocalKey() {
  uint8_t c = rt::ReadKey();
  session.lastKeyExtended = c == 0;
  if (c != 0) return c;
  return ExtendedKeyCode(rt::ReadKey());
}

bool KeyWaiting() {
  if (rt::KeyPressed()) return true;
  return !session.localMode && CharReady(session.callerPort);
}

void ReadCallerByte(uint8_t& key) {
  uint8_t c = 0;
  GetByte(session.callerPort, c);
  if (LastPortError != 0) {
    // "No data" hands back a filler byte, not a key the caller typed.
    if (LastPortError % 10000 == 2922) c = 0;
    FlushInput(session.callerPort);
  }
  key = c;
}

void FlushKeyboardBuffer() {
  bool flag = pc::DisableInterrupts();
  pc::PokeW(pc::bda::kSeg, pc::bda::kKbdHead, pc::PeekW(pc::bda::kSeg, pc::bda::kKbdTail));
  pc::RestoreInterrupts(flag);
}

int16_t MinutesLeftAt(uint16_t hour, uint16_t minute) {
  int32_t start = int32_t(session.callStartTime.hour) * 60 + session.callStartTime.minute;
  int32_t now = int32_t(hour) * 60 + minute;
  // A clock time before the start belongs to the next day: the call ran past midnight.
  if (now < start) now += 24 * 60;
  return int16_t(session.timeLimitMinutes + start - now);
}

int16_t MinutesLeft() {
  uint16_t hour, minute, second, hundredths;
  rt::GetTime(hour, minute, second, hundredths);
  return MinutesLeftAt(hour, minute);
}

uint8_t WaitForKey() {
  return WaitForKeyUntil(nullptr);
}

uint8_t WaitForKeyUntil(const TickTimer* limit) {
  // Inside a More prompt, a chat or a dialog the wait is theirs.
  bool own = pc::nodeStatus.activity == pc::NodeActivity::kOutput;
  ActivityScope activity(own ? pc::NodeActivity::kKeyWait : pc::nodeStatus.activity);
  for (;;) {
    uint8_t key = 0;
    session.lastKeyRemote = true;
    StartTimerSeconds(session.inactivityTimer, session.inactivityLimit);
    session.inactivityWarningShown = false;
    bool restart = false;
    while (!restart) {
      if (CarrierLost()) ExitOnLostCarrier();
      if (rt::KeyPressed()) {
        key = ReadLocalKey();
        session.lastKeyRemote = false;
        // Only extended keys are hot keys: a typed letter such as 94h (an o with two
        // dots) shares its code with Alt+T and stays the door's, in chat as anywhere.
        uint32_t written = doorOutputCount;
        if (session.lastKeyExtended && HandleSysopKey(key)) {
          if (doorOutputCount != written) ScreenWrittenOver();
          restart = true;
          continue;
        }
      } else if (!session.localMode && CharReady(session.callerPort)) {
        ReadCallerByte(key);
      }
      // With a key in hand or more waiting the yield only serves the machine.
      rt::IdleUntil(key != 0 || KeyWaiting() ? 0 : EarliestDue(NextDueAt(), limit));
      GiveUpTimeSlice();
      rt::IdleUntil(rt::kNoDeadline);
      RunIdleHook();
      if (ElapsedSeconds(session.inactivityTimer) >= session.inactivityWarning &&
          !session.inactivityWarningShown) {
        session.inactivityWarningShown = true;
        WarnOnLineAbove(InactivityWarning());
        ScreenWrittenOver();
      }
      if (session.timeLimitEnforced) {
        int16_t left = MinutesLeft();
        ReportMinutesLeft(left);
        if (left == 2 && !session.twoMinuteWarningShown) {
          session.twoMinuteWarningShown = true;
          WarnOnLineAbove(KitText(KitTextId::kTwoMinuteWarning));
          ScreenWrittenOver();
        } else if (MinutesLeft() <= 0) {
          // At or past the end: a wait that began after the limit (a long DOS shell,
          // a drop file with no time left) must still end the call.
          DoorSetColour(7, 0);
          DoorNewLine();
          DoorWrite(KitText(KitTextId::kTimeExpired));
          ReportEnd(pc::NodeEnd::kTimeLimit);
          EndSession();
        }
      }
      if (ElapsedSeconds(session.inactivityTimer) >= session.inactivityLimit) EndForInactivity();
      if (key != 0) return key;
      if (limit && TimerExpired(*limit)) return 0;
    }
  }
}

// The polls alone pass in microseconds on this machine: far less than one character
// of a slow line, or the gap of a telnet packet split in two, so a slow caller's
// cursor keys would arrive as three keys. The wait therefore also lasts at least three
// character times at the port's speed (ten bits a character), and never under 20 ms.
uint16_t EscapeSequenceWaitMs() {
  constexpr uint32_t kFloorMs = 20, kCeilingMs = 1000;
  int32_t baud = 0;
  if (!session.localMode && !session.callerPort.IsNil()) {
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    uint16_t saved = LastPortError;
    portDriver.GetLine(session.callerPort, baud, parity, dataBits, stopBits, false);
    LastPortError = saved;
  }
  uint32_t ms = baud > 0 ? uint32_t((30000 + baud - 1) / baud) : 0;
  return uint16_t(ms < kFloorMs ? kFloorMs : ms > kCeilingMs ? kCeilingMs : ms);
}

uint8_t CursorSequenceKey(uint8_t letter) {
  switch (letter) {
    case 'A':
      return keyUp;
    case 'B':
      return keyDown;
    case 'C':
      return keyRight;
    case 'D':
      return keyLeft;
    case 'H':
      return keyHome;
    case 'K':
      return keyEnd;
    default:
      return 0;
  }
}

namespace {

// The key read of DoorReadKey; chat keeps what was typed after the key.
uint8_t ReadKey(bool keepTypeAhead) {
  uint8_t key = WaitForKey();
  if (session.lastKeyRemote && key == kEsc) {
    int counter = kEscPolls;
    for (;;) {
      --counter;
      if (counter <= 0 || KeyWaiting()) break;
    }
    for (uint16_t waited = 0, limit = EscapeSequenceWaitMs(); waited < limit && !KeyWaiting();
         ++waited)
      DelayMs(1);
    if (KeyWaiting()) {
      key = WaitForKey();
      if (key == '[') {
        key = WaitForKey();
        uint8_t upper = (key >= 'a' && key <= 'z') ? uint8_t(key - 32) : key;
        if (uint8_t code = CursorSequenceKey(upper)) return code;
      }
    }
  }
  if (!keepTypeAhead) FlushKeyboardBuffer();
  return key;
}

}  // namespace

uint8_t DoorReadKey() {
  return ReadKey(false);
}

uint8_t ReadKeyKeepingTypeAhead() {
  return ReadKey(true);
}

}  // namespace velkan
