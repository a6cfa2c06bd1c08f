// The start of a door session: the command-line switches in their two passes, the BBS
// directory, the node's drop file and the board's configuration, the local or remote
// decision and the caller's port.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

// The one call the door makes before anything else.
void StartSession();
void ReadSwitches();
[[noreturn]] void ShowSwitchHelp();
void ReadNodeSwitch(const rt::CountedString& text);
void OpenCallerPort();
// The kit's bracketed notice in the help screen's closing rule.
constexpr const char* helpNotice = "[ Velkan v2.67 BBS door kit ]";

// The ErrorLevels of two drop-file values no port can be opened for: a COM number
// outside 1..8 and a non-standard port whose IRQ has no vector.
constexpr uint16_t errNoSuchComPort = 8906;  // as a port with no UART behind it
constexpr uint16_t errBadPortIrq = 18904;    // a bad argument

}  // namespace velkan
