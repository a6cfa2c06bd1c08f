/*
 * Creates and frees the heap record that holds a port's modem settings, and hangs up through DTR
 * or a command. The command form is reached through a pointer that the Hayes services fill in, so
 * this code does not depend on them.
 */
#include "comm/modem_state.h"

#include "comm/comm_utils.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"

namespace velkan {

pc::FarPtr defaultCommandTable{}, defaultResponseTable{}, defaultCodeTable{};
void (*ModemCommandHangUp)(pc::FarPtr state, uint16_t argument) = nullptr;

void CreateModemState(pc::FarPtr& state, ComPort port) {
  LastPortError = 0;
  state = pc::kNil;
  pc::FarPtr p;
  if (!GetMemChecked(p, sizeof(ModemState))) {
    ReportError(port, errNoMemory);
    return;
  }
  ModemState* m = ModemRec(p);
  *m = ModemState{};
  m->port = port;
  m->verboseResponses = false;
  m->waitForResponse = true;
  m->responseEnd = 0x0D;
  m->lineEnd = 0x0A;
  m->speedEnd = '/';
  m->shortTimeout = 182;
  m->longTimeout = 1092;
  m->commandDelay = 2;
  m->commandPrefix.len = 2;
  m->commandPrefix.data[0] = 'A';
  m->commandPrefix.data[1] = 'T';
  m->commandTerminator = 0x0D;
  m->commandFlags = 0;
  m->lastNumericCode = -1;
  m->errorCorrected = false;
  m->commandTable = defaultCommandTable;
  m->responseTable = defaultResponseTable;
  m->codeTable = defaultCodeTable;
  m->connectSpeed = 0;
  // The handle is handed out last; when memory runs out the caller keeps nil, which ModemHangUp
  // ignores without an error.
  state = p;
}

void FreeModemState(pc::FarPtr& state) {
  FreeMemChecked(state, sizeof(ModemState));
}

void ModemHangUp(pc::FarPtr state, uint16_t argument, bool useDtr) {
  LastPortError = 0;
  if (state.IsNil()) return;
  ComPort port = ModemRec(state)->port;
  if (useDtr) {
    SetDtr(port, false);
    DelayTicks(DtrHangUpTicks);
    SetDtr(port, true);
  } else if (ModemCommandHangUp) {
    ModemCommandHangUp(state, argument);
  } else {
    ReportError(port, errNotSupported);
  }
  // Cleared for either form, even when the hang-up reported an error.
  ModemRec(state)->connectSpeed = 0;
}

}  // namespace velkan
