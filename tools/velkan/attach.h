// `velkan attach` and `velkan watch`: a node's local console full-screen on this terminal.
#pragma once
#include <string>

#include "host/monitor_protocol.h"

namespace velkan_tool {

// Runs until the door ends (its last screen left on the terminal and its end line
// printed: 0), Ctrl+] detaches (0), or the connection fails (1).
int RunAttach(const std::string& nodeName, host::monitor::Mode mode);

}  // namespace velkan_tool
