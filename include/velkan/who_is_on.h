// Velkan, who else is on the board.
//
// WhoIsOn(nodes, max) asks the board's other nodes (every door on this machine that
// publishes its node for the sysop's tools, in the same monitor folder) and fills
// NodeOnline entries in node order: the node, its caller, what its door is doing
// ("key wait", "output", "chat", "shell", ...) and since when ("H:MM"). It waits a moment
// for the answers; a node that does not answer is left out.
#pragma once

#include "kit/session/who_is_on.h"
