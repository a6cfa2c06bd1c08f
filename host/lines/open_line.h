// The lines behind the COM ports, made from their VPC_COMn values.
#pragma once
#include <string>

#include "pc/line.h"

namespace host {

// setting: "none", "tcp-listen:[HOST:]PORT", "fd:N", "pty", "tty:DEVICE" or "stdio",
// optionally followed by ",telnet" and ",utf8" or ",auto"; "modem:" in front puts a Hayes
// modem before the line (a tcp-listen line behind it does not wait for its caller: the
// modem rings). Returns the line, owned by the host and freed at exit (or by CloseLine), or
// nullptr with the reason in *error.
pc::Line* OpenLine(const std::string& setting, std::string* error);

// Frees a line from OpenLine early (tests, a port that is given up).
void CloseLine(pc::Line* line);

// For an ,auto line with its caller on: asks the caller's terminal which character set
// it shows and says what was found, for the log. Empty for other lines.
std::string AskCallersTerminal(pc::Line* line);

// The host line under the telnet and UTF-8 filters.
pc::Line* BaseLine(pc::Line* line);

// The port a tcp-listen line listens on (through the filters and a modem too); 0 for
// others.
int ListeningPort(pc::Line* line);

}  // namespace host
