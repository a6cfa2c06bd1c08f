// Velkan, the ways out of a door.
//
// rt::Halt(code) ends the door through the exit chain: the kit's exit procedure hangs up
// when it should, writes the caller's record back and restores the screen. A door's own
// exit hook joins the chain: save rt::ExitProc, set it to your procedure, and have the
// procedure put the saved one back and call it (newest first, each runs once).
// rt::RunError(n) ends with run-time error n, reported to the caller and the log.
// EndSession hangs up and ends with 0.
#pragma once

#include "kit/session/session_exit.h"
#include "rt/exit.h"
