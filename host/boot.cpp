#include "pc/boot.h"

#include "rt/exit.h"

namespace pc {

int BootAndRun(int, char**, void (*mainBlock)()) { return rt::RunProgram(mainBlock); }

}  // namespace pc
