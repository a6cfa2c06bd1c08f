// The sysop's hot keys on the local keyboard, served from inside the key wait.
#pragma once
#include <cstdint>

namespace velkan {

// Every local key passes through here first. True: the key was used up (the key wait
// restarts); the handler may change key (the chat leaves ESC in it).
bool HandleSysopKey(uint8_t& key);

}  // namespace velkan
