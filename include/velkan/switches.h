// Velkan, the door's own command-line arguments beside the kit's switches.
//
// SetDoorArguments(handler, helpLines, count), before StartSession: handler sees each
// argument the kit does not read ("view", "-X"; the kit reads -A -C -D -I -L -N -Q -T -?)
// and returns true for the ones it takes; any other is the kit's bad switch (exit 1). The
// help lines follow the kit's in the -? help screen.
#pragma once

#include "kit/session/door_switches.h"
