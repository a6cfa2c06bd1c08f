// Telling tests and sysops where a line ended up (a port number, a pty's name).
#pragma once
#include <string>

namespace host {

// Writes text to the file named by the environment variable envVar, if it is set. The
// file appears whole (written aside, then renamed), so a reader never sees half of it.
void PublishToFile(const char* envVar, const std::string& text);

}  // namespace host
