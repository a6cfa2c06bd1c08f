// The sysop's chat with the caller: both sides type, each in its own colour, until
// either presses ESC.
#pragma once
#include <cstdint>

namespace velkan {

// Shows CHATSTART, echoes keys from both sides, shows CHATEND; returns the last key
// (ESC).
uint8_t RunChat();

}  // namespace velkan
