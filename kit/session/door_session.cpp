#include "kit/session/door_session.h"

#include "pc/machine.h"

namespace velkan {

DoorSession session;

namespace {
// A hang-up from the BBS is a lost carrier: the next carrier test ends the run.
void OnHangup() { session.hangupSignalled = true; }
}  // namespace

void InitDoorKit() {
  session.twoMinuteWarningShown = false;
  pc::SetHangupHandler(OnHangup);
}

}  // namespace velkan
