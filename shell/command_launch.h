// Starting the command processor or another program from inside the door, with the
// door swapped out of memory while the child runs.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

using ShellResult = uint16_t;
using SwapOptions = uint16_t;

// An empty program means the command processor. Returns 0 when the child ran.
ShellResult ShellRun(const rt::CountedString& program, const rt::CountedString& arguments,
                     SwapOptions options, uint16_t neededParagraphs, bool newEnvironment);

// Sets NAME=value in the shell's copy of the environment; "NAME=" removes it.
void ShellSetEnv(const rt::CountedString& assignment);

}  // namespace velkan
