/*
 * Holds the session state the whole kit shares and hooks up the hang-up handler.
 */
#include "kit/session/door_session.h"

#include "kit/session/session_exit.h"
#include "rt/dos_unit.h"

namespace velkan {

DoorSession session;

void InitDoorKit() {
  session.twoMinuteWarningShown = false;
  rt::SetHangupHandler(HandleHangupSignal);
}

}  // namespace velkan
