#include "shell/command_launch.h"

namespace velkan {

// Until the shell is built there is no command processor to start.
ShellResult ShellRun(const rt::CountedString&, const rt::CountedString&, SwapOptions, uint16_t,
                     bool) {
  return 0x0207;
}

void ShellSetEnv(const rt::CountedString&) {}

}  // namespace velkan
