// What the virtual DOS needs from the host to run a host program as a child: start it
// with its standard streams, environment and folder, and learn when and how it ended.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pc {

struct ChildLaunch {
  std::string program;                   // host path
  std::vector<std::string> arguments;    // argv[1..]
  std::vector<std::string> environment;  // NAME=value
  int stdFds[3] = {-1, -1, -1};          // host descriptors for 0, 1, 2; -1 = /dev/null
  std::string folder;                    // the working folder; empty = the host's own
  bool takesTerminal = false;            // the child gets the terminal's foreground
};

struct HostChildEnd {
  uint8_t code = 0;  // exit status when it ended normally
  int signal = 0;    // the signal that ended it, else 0
};

class HostProcesses {
 public:
  virtual ~HostProcesses() = default;
  // Starts the child; a DOS error when it cannot (2 not found, 5 access denied, 0Bh
  // not a program, 8 no memory).
  virtual uint16_t Start(const ChildLaunch& launch, int& id) = 0;
  // Without blocking: true once the child has ended, with how. The machine's idle wait
  // wakes when a child ends.
  virtual bool Ended(int id, HostChildEnd& end) = 0;
  // Ends the child as a hang-up of its terminal would: its process group gets SIGHUP,
  // and SIGKILL when it is still there after a short grace. Ended() tells when it is.
  virtual void HangUp(int id) = 0;
};

void SetHostProcesses(HostProcesses* p);

// The program's environment as the host gave it: each DOS entry it started with
// ("NAME=value" in DOS form) and the host's own entry behind it. A host child gets the
// host's entry for every variable that is as the program started with it, or that the
// program's own copy cut short: the DOS form may have lost folders no drive reaches, or
// been cut at 255 characters, and the round trip back would lose more.
// An entry beyond what DOS's 32 KB block holds stays out of the program's block
// (inBlock false) and reaches a host child from here, unless the child's block has a
// variable of that name.
struct HostEnvironmentEntry {
  std::string dos, host;
  bool inBlock = true;
};
// Marks the entries that do not fit in one environment block, in their order, with
// reserve bytes left for what the program adds and the program's path after the strings.
void FitEnvironmentBlock(std::vector<HostEnvironmentEntry>& entries, size_t reserve);
void SetHostEnvironment(std::vector<HostEnvironmentEntry> entries);
HostProcesses* GetHostProcesses();

// The local console stands aside while a child has the terminal (aside = true) and
// takes it back afterwards. Set by the boot code when there is a terminal.
using ConsoleAside = void (*)(bool aside);
void SetConsoleAside(ConsoleAside hook);
ConsoleAside GetConsoleAside();

}  // namespace pc
