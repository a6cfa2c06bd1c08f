// Velkan, the door's skeleton: a door is a main block run on the kit's virtual PC.
//
//   void MyDoor() {
//     velkan::StartKitModules();  // the kit's modules, in their one fixed order
//     velkan::StartSession();     // switches, drop file, configuration, the caller's port
//     ...                         // the door's screens
//     velkan::ReportEnd(pc::NodeEnd::kCallerKey);
//     rt::Halt(0);                // the exit chain writes the caller's record back
//   }
//   int main(int argc, char** argv) { return host::BootAndRun(argc, argv, MyDoor); }
//
// host::BootAndRun builds the machine from the VPC_ settings (the COM ports' lines, the
// screen, the log), runs the main block and returns its exit code: 0 normal, 1 thrown out
// or a bad switch, 2 a bad node, 99 lost carrier. host::PointAtHelp prints a line for a
// sysop who typed --help before the kit's own switches are read.
#pragma once

#include "host/boot.h"
#include "kit/kit_startup.h"
#include "kit/session/session_startup.h"
