// The door's own command-line arguments and their help, beside the kit's switches.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

// Sees each argument the kit has no use for ("view", "-X", "--top"), in order, before
// the drop file is read; true takes it. One it does not take is the kit's bad switch.
using DoorArgumentHandler = bool (*)(const rt::CountedString& argument);

// Set before StartSession. helpLines (count of them) follow the kit's in the -? help.
void SetDoorArguments(DoorArgumentHandler handler, const char* const* helpLines, uint8_t count);

// Start-up's side: whether argument index (from 1) is the door's, asked once an index.
bool DoorTakesArgument(int index, const rt::CountedString& argument);
// The door's help lines, each through write.
void WriteDoorHelp(void (*write)(const rt::CountedString& line));

}  // namespace velkan
