// Starting the virtual PC around a program: settings, devices, the program load,
// the run, and the host terminal put back afterwards. Implemented by host/.
#pragma once

namespace pc {

// Builds the machine from the VPC_ settings, loads the program as DOS would, runs
// mainBlock through the run-time support's exit chain, and returns the exit code.
int BootAndRun(int argc, char** argv, void (*mainBlock)());

}  // namespace pc
