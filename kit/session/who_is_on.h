// Who else is on the board: the other nodes with a door running, their caller, what the
// door there is doing and since when, as those nodes publish it for the sysop's tools.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

struct NodeOnline {
  uint8_t node = 0;
  rt::CountedString caller;    // empty while that door starts
  rt::CountedString activity;  // "key wait", "output", "chat", ...
  rt::CountedString since;     // the clock time it began, "H:MM", empty when not told
};

constexpr uint8_t maxNodesOnline = 32;

// Asks the other nodes and waits for their answers (a moment; the carrier is watched);
// fills at most max entries in node order and returns how many.
uint8_t WhoIsOn(NodeOnline* nodes, uint8_t max);

}  // namespace velkan
