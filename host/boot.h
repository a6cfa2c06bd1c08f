// Starting the virtual PC around a program: settings, devices, the program load,
// the run, and the host terminal put back afterwards. The one host header a program
// (the door, a tool, a bench) includes; the kit never does.
#pragma once

namespace host {

// Builds the machine from the VPC_ settings, loads the program as DOS would, runs
// mainBlock through the run-time support's exit chain, and returns the exit code.
int BootAndRun(int argc, char** argv, void (*mainBlock)());

// For a sysop who typed --help or -h, which the program's own switches do not know:
// text on standard error, once, before the program runs on as its switches say.
void PointAtHelp(int argc, char** argv, const char* text);

}  // namespace host
