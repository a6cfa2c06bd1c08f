#include "kit/console/sysop_keys.h"

namespace velkan {

bool HandleSysopKey(uint8_t&) {
  // No hot keys yet: every key goes to the door.
  return false;
}

}  // namespace velkan
