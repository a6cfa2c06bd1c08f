#include "kit/session/door_session.h"

#include "kit/session/session_exit.h"
#include "pc/machine.h"

namespace velkan {

DoorSession session;

void InitDoorKit() {
  session.twoMinuteWarningShown = false;
  pc::SetHangupHandler(HandleHangupSignal);
}

}  // namespace velkan
