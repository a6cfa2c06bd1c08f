// Starting the virtual PC around a program: settings, devices, the program load,
// the run, and the host terminal put back afterwards. The one host header a program
// (the door, a tool, a bench) includes; the kit never does.
#pragma once

namespace host {

// Builds the machine from the VPC_ settings, loads the program as DOS would, runs
// mainBlock through the run-time support's exit chain, and returns the exit code.
int BootAndRun(int argc, char** argv, void (*mainBlock)());

}  // namespace host
