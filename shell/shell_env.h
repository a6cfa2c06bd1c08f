// The environment as the DOS shell sees it. Until the shell keeps a table of its own,
// lookups read the process's DOS environment block.
#pragma once
#include "rt/counted_string.h"

namespace velkan {

// The value of a variable, empty when there is none. Names match without regard to
// case.
rt::CountedString ShellGetEnv(const rt::CountedString& name);

}  // namespace velkan
