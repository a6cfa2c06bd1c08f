#include "kit/session/door_session.h"

namespace velkan {

DoorSession session;

void InitDoorKit() { session.twoMinuteWarningShown = false; }

}  // namespace velkan
