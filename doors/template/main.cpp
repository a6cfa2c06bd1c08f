// A door to start from: it greets the caller by name, asks for a line, says it back and
// waits for a key. Rename it, keep the skeleton, and put your screens in DoorMain.
#include <velkan/velkan.h>

using namespace velkan;

namespace {

void DoorMain() {
  StartKitModules();  // the kit's modules, in their one order
  StartSession();     // the switches, the drop file, the board, the caller's line
  DoorClearScreen();
  DoorWriteLn(rt::CountedString("|11Hello, |15") + FieldText(dropFile.userName) + "|11!|07");
  DoorNewLine();
  DoorWrite("Say something: ");
  rt::CountedString said = DoorReadLine(60);  // edited as typed; keys typed ahead are kept
  DoorWrite("You said: ");
  DoorWriteVerbatim(said);  // what a caller typed goes out as typed: no codes expanded
  DoorNewLine();
  DoorNewLine();
  DoorWrite("Press any key");
  DoorGetKey();
  DoorNewLine();
  ReportEnd(pc::NodeEnd::kCallerKey);
  rt::Halt(0);  // the kit's exit chain writes the caller's record back
}

}  // namespace

int main(int argc, char** argv) {
  return host::BootAndRun(argc, argv, DoorMain);
}
