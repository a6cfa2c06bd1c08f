// The environment as the DOS shell sees it: the shell's own table once ShellSetEnv has
// made it, the process's DOS environment block until then.
#pragma once
#include "rt/counted_string.h"

namespace velkan {

// The value of a variable, empty when there is none. Names match without regard to
// case.
rt::CountedString ShellGetEnv(const rt::CountedString& name);

// The lookup in the shell's table: false while there is no table.
bool ShellTableLookup(const rt::CountedString& name, rt::CountedString& value);

}  // namespace velkan
