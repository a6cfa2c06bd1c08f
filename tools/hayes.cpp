// The `hayes` program: talks to the modem on a COM port through the kit's own serial
// layer and Hayes services, one item per argument, and says what came back.
//   hayes [-p N] [-f] [-e TEXT] ITEM...
// An item is a command of the modem table by its letters with an optional number
// (Z, E0, V1, H0, D5551234, &C1) or +++ for the escape to command mode.
#include "comm/hayes.h"

#include <cstdlib>

#include "comm/fossil_driver.h"
#include "comm/modem_state.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/uart_driver.h"
#include "host/boot.h"
#include "kit/kit_startup.h"
#include "rt/dos_unit.h"
#include "rt/exit.h"
#include "rt/files.h"

namespace velkan {
namespace {

constexpr uint16_t kRingSize = 1024;
constexpr uint8_t kExitFailed = 1;

rt::TextRec out;

// Lines end as the host's own do: the reader is a sysop's shell, not DOS.
void Say(const rt::CountedString& text) {
  rt::WriteText(out, text + "\n");
}

rt::CountedString Number(int32_t n) {
  char buf[12];
  int i = sizeof buf;
  bool negative = n < 0;
  uint32_t v = negative ? uint32_t(-int64_t(n)) : uint32_t(n);
  do {
    buf[--i] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) buf[--i] = '-';
  return rt::CountedString(std::string_view(buf + i, sizeof buf - size_t(i)));
}

[[noreturn]] void Usage(const char* why) {
  Say(rt::CountedString("hayes: ") + why);
  Say("usage: hayes [-p N] [-f] [-e TEXT] ITEM...");
  Say("  -p N     the modem on COMn (default 1)");
  Say("  -f       through the FOSSIL driver instead of the UART driver");
  Say("  -e TEXT  the text that marks an error-correcting CONNECT (default /REL)");
  Say("  ITEM     a command by its letters and an optional number (Z, E0, V1, H0,");
  Say("           D5551234, &C1), or +++ for the escape to command mode");
  rt::Halt(kExitFailed);
}

// The kind of the answer, from the code it left.
const char* KindOf(uint16_t code) {
  switch (code) {
    case 0:
      return "OK";
    case errModemConnect:
      return "CONNECT";
    case errModemRing:
      return "RING";
    case errModemNoCarrier + errReported:
      return "NO CARRIER";
    case errModemError + errReported:
      return "ERROR";
    case errModemNoDialTone + errReported:
      return "NO DIAL TONE";
    case errModemBusy + errReported:
      return "BUSY";
    case errModemNoAnswer + errReported:
      return "NO ANSWER";
    case errModemUnknown:
      return "not recognised";
  }
  return nullptr;
}

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// One item sent and its answer shown; false when no answer came.
bool RunItem(pc::FarPtr state, const rt::CountedString& item) {
  ModemState* m = ModemRec(state);
  rt::CountedString line = item + " -> ";
  if (item == rt::CountedString("+++")) {
    EscapeToCommandMode(state);
  } else {
    int split = 0;
    while (split < item.len && !IsDigit(item.data[split])) ++split;
    rt::CountedString letters = rt::Copy(item, 1, split);
    rt::CountedString digits = rt::Copy(item, split + 1, item.len - split);
    int32_t argument = -1;
    bool numberOk = digits.len <= 9 && !(digits.len > 1 && digits.data[0] == '0');
    for (int i = 0; i < digits.len; ++i) numberOk = numberOk && IsDigit(digits.data[i]);
    if (numberOk && !digits.Empty()) argument = std::atoi(digits.Std().c_str());
    uint8_t id = letters.Empty() ? 0 : FindModemCommand(state, letters);
    if (id == 0 || !numberOk) {
      Say(line +
          (id == 0 ? "not a command of the modem table" : "the number cannot be sent as given"));
      return false;
    }
    SendModemCommand(state, id, argument);
  }
  uint16_t code = LastPortError;
  const char* kind = KindOf(code);
  rt::CountedString response =
      m->verboseResponses || m->lastNumericCode < 0 ? m->lastResponse : Number(m->lastNumericCode);
  line += rt::CountedString("\"") + response + "\" ";
  line += kind ? kind : "no response";
  line += rt::CountedString(", LastPortError ") + Number(code);
  if (code == errModemConnect) {
    line += rt::CountedString(", speed ") + Number(m->connectSpeed);
    line += m->errorCorrected ? ", error correction yes" : ", error correction no";
  }
  Say(line);
  return kind != nullptr;
}

void HayesMain() {
  StartKitModules();
  rt::AssignText(out, "");
  rt::RewriteText(out);

  int com = 1;
  bool fossil = false;
  rt::CountedString marker("/REL");
  int first = 1;
  int count = rt::ParamCount();
  while (first <= count) {
    rt::CountedString a = rt::ParamStr(first);
    if (a == rt::CountedString("-p") || a == rt::CountedString("-e")) {
      if (first == count) Usage("the option needs a value");
      rt::CountedString v = rt::ParamStr(first + 1);
      if (a == rt::CountedString("-e")) {
        if (v.len > 10) Usage("-e takes at most 10 characters");
        marker = v;
      } else {
        if (v.len != 1 || v.data[0] < '1' || v.data[0] > '8') Usage("-p takes a port from 1 to 8");
        com = v.data[0] - '0';
      }
      first += 2;
    } else if (a == rt::CountedString("-f")) {
      fossil = true;
      ++first;
    } else if (a.len > 1 && a.data[0] == '-') {
      Usage("unknown option");
    } else {
      break;
    }
  }
  if (first > count) Usage("no items");
  if (fossil)
    UseFossilDriver();
  else
    UseUartDriver();
  ComPort port;
  OpenPort(port, uint8_t(com - 1), kRingSize, kRingSize);
  if (LastPortError != 0) {
    Say(rt::CountedString("hayes: COM") + Number(com) + " does not open (LastPortError " +
        Number(LastPortError) + ")");
    rt::Halt(kExitFailed);
  }
  if (fossil) SetPortOptions(port, optFossilWaitSend | optFossilFreeFix);
  SetDtr(port, true);
  SetRts(port, true);
  pc::FarPtr state;
  CreateModemState(state, port);
  if (state.IsNil()) {
    Say("hayes: no memory for the modem state");
    rt::Halt(kExitFailed);
  }
  ModemState* m = ModemRec(state);
  m->errorCorrectionMarker.len = marker.len;
  for (int i = 0; i < marker.len; ++i) m->errorCorrectionMarker.data[i] = marker.data[i];

  bool all = true;
  for (int i = first; i <= count; ++i) all = RunItem(state, rt::ParamStr(i)) && all;
  DrainOutput(port, 18);
  rt::Halt(all ? 0 : kExitFailed);
}

}  // namespace
}  // namespace velkan

// The answers go to standard output, so the local console stays out of the way unless
// asked for.
int main(int argc, char** argv) {
  setenv("VPC_CONSOLE", "headless", 0);
  return host::BootAndRun(argc, argv, velkan::HayesMain);
}
