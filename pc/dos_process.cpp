// DOS's process services: terminate, the return code of a child, the current PSP and
// the list of lists.
#include "pc/dos_internal.h"
#include "pc/host_process.h"

namespace pc {

namespace {
HostProcesses* processes = nullptr;
ConsoleAside aside = nullptr;
}  // namespace

void SetHostProcesses(HostProcesses* p) {
  processes = p;
}
HostProcesses* GetHostProcesses() {
  return processes;
}
void SetConsoleAside(ConsoleAside hook) {
  aside = hook;
}
ConsoleAside GetConsoleAside() {
  return aside;
}

}  // namespace pc

namespace pc::dos {

namespace {

void TerminateZero(Registers&) {
  Terminate(0);
}
void TerminateWithCode(Registers& r) {
  Terminate(r.al);
}

void ChildReturn(Registers& r) {
  r.ax = S().childReturn;
  Ok(r);
}

void SetPsp(Registers& r) {
  S().psp = r.bx;
}
void GetPsp(Registers& r) {
  r.bx = S().psp;
}

void ListOfLists(Registers& r) {
  r.es = kDosDataSeg;
  r.bx = kListOfLists;
}

}  // namespace

void RegisterProcessFunctions() {
  SetFunction(0x00, TerminateZero);
  SetFunction(0x4C, TerminateWithCode);
  SetFunction(0x4D, ChildReturn);
  SetFunction(0x50, SetPsp);
  SetFunction(0x51, GetPsp);
  SetFunction(0x62, GetPsp);
  SetFunction(0x52, ListOfLists);
}

}  // namespace pc::dos
